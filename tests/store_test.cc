// The store on both of its databases.

#include <nlohmann/json.hpp>
#include <regex>

#include "station/page/view.h"
#include "station/run/record_json.h"
#include "station/store/archive.h"
#include "station/store/format.h"
#include "station/store/load.h"
#include "station/store/pool.h"
#include "station/store/queries.h"
#include "station/store/save.h"
#include "tests/store_fixture.h"

namespace station {
namespace {

using testing::AllOf, testing::ElementsAre, testing::HasSubstr, testing::Not;

INSTANTIATE_TEST_SUITE_P(, Store, testing::Values("SQLite", "PostgreSQL"),
                         [](const auto &store) { return store.param; });

TEST_P(Store, GivesEveryUnitABlockOfItsOwn) {
    Database database(store_);
    addRange(database, "mac", "02:00:00:00:00:FA", "02-00-00-00-01-07", 2);
    const std::vector<std::array<const char *, 3>> wrong = {
        {"02:00:00:00:00:00", "02:00:00:00:00:fa", "02:00:00:00:00:FA is in the pool \"mac\" already"},
        {"FF:FF:FF:FF:FF:FF", "FF:FF:FF:FF:FF:FF", "is a multicast address"},
        {"00:FF:00:00:00:00", "02:00:00:00:00:00", "differ in their first byte"},
        {"00:00:00:00:00:00", "00:00:00:00:00:01", "cannot have the address"},
        {"04:00:00:00:00:01", "04:00:00:00:00:00", "above the last"},
        {"04:00:00:00:00:0", "04:00:00:00:00:01", "is not a MAC address"}};
    for (const auto &[first, last, why] : wrong)
        EXPECT_THAT(refusal([&] { addRange(database, "b", first, last, -1); }), HasSubstr(why));
    const auto records = station();
    const auto given = [&](const char *serial, const char *pool, int count) {
        const RunRecord run = runOf(serial);
        records->begins(run);
        return records->bind(pool, run, count).at(size_t(count) - 1);
    };
    // No block crosses a carry of the sixth byte. The addresses left before it serve smaller boards.
    EXPECT_EQ(given("A", "mac", 4), "02:00:00:00:00:FD");
    EXPECT_EQ(given("B", "mac", 4), "02:00:00:00:01:03");
    EXPECT_EQ(given("C", "mac", 2), "02:00:00:00:00:FF");
    EXPECT_EQ(given("A", "mac", 4), "02:00:00:00:00:FD");
    EXPECT_EQ(given("D", "mac", 2), "02:00:00:00:01:05");
    EXPECT_EQ(said_, "the pool \"mac\" runs low: enough for 1 more units\n") << "once";
    EXPECT_THAT(refusal([&] { given("E", "mac", 4); }), HasSubstr("is empty of blocks of 4"));
    for (const auto &[serial, hasOthers] : {std::pair("A", true), std::pair("new", false)}) {
        const AddressOwner owner = records->ownerOf("02:00:00:00:00:FD", runOf(serial));
        EXPECT_THAT(owner, testing::FieldsAre("A", hasOthers));
        EXPECT_EQ(records->ownerOf("02:00:00:00:00:99", runOf(serial)).unit, "");
    }
    // A unit that takes more addresses than it has gets new ones, once.
    addRange(database, "mac", "06:00:00:00:00:00", "06:00:00:00:00:0F", -1);
    EXPECT_EQ(given("C", "mac", 4), "06:00:00:00:00:03");
    EXPECT_THAT(said_, HasSubstr("had 2 addresses"));
    EXPECT_EQ(given("C", "mac", 4), "06:00:00:00:00:03");
    EXPECT_THAT(cells(listPools(database), 0),
                ElementsAre("mac", "addresses", "16", "14", "0", "4", "3", "2", "5.25", "5.3 days left"));
    // Retire one address, then a range; then undo it.
    EXPECT_EQ(retire(database, "mac", "02:00:00:00:01:06", "", false), 1);
    EXPECT_EQ(given("F", "mac", 1), "02:00:00:00:01:07");
    EXPECT_THAT(refusal([&] { retire(database, "mac", "02:00:00:00:01:07", "", false); }), HasSubstr("nothing"));
    EXPECT_EQ(retire(database, "mac", "06:00:00:00:00:00", "06:00:00:00:00:FF", false), 12);
    EXPECT_THAT(refusal([&] { given("G", "mac", 1); }), HasSubstr("is empty"));
    EXPECT_THAT(refusal([&] { retire(database, "mac", "", "", true); }), HasSubstr("name the value"));
    EXPECT_THAT(refusal([&] { retire(database, "mac", "06:00:00:00:00:FF", "06:00:00:00:00:00", false); }),
                HasSubstr("swap them"));
    EXPECT_EQ(retire(database, "mac", "02:00:00:00:01:06", "", true), 1);
    EXPECT_THAT(refusal([&] { given("G", "mac", 2); }), HasSubstr("is empty of blocks of 2"));
    EXPECT_EQ(given("G", "mac", 1), "02:00:00:00:01:06");
    EXPECT_EQ(retire(database, "mac", "06:00:00:00:00:00", "06:00:00:00:00:FF", true), 12);
    EXPECT_THAT(refusal([&] { given("", "mac", 1); }), HasSubstr("serial is not known"));
    EXPECT_THAT(refusal([&] { given("G", "nothing", 1); }), HasSubstr("no pool"));
    EXPECT_EQ(show(database, "020000000105")[0].table.rows[0][0], "D");
    RunRecord labelled = runOf("H"), other = runOf("H");
    labelled.variables["product"] = "X";
    other.variables["product"] = "Y";
    records->begins(labelled);
    records->bind("mac", labelled, 1);
    records->ends(labelled);
    records->begins(other);
    EXPECT_THAT(refusal([&] { records->bind("mac", other, 1); }), HasSubstr("of the product X"));
}

// Boards that ask at once get what they would get one after the other; one that asks twice gets one block.
TEST_P(Store, GivesSeveralUnitsAtOnceWhatEachWouldGet) {
    struct Case {
        int count, units;
        std::vector<std::pair<const char *, const char *>> ranges;  // the last two bytes
    };
    const std::vector<Case> cases = {
        {4, 5, {{"00:FA", "01:0F"}}},  // a carry after the first block
        {4,
         9,
         {{"00:FD", "00:FF"}, {"01:FE", "02:05"}, {"03:00", "03:0F"}}},  // one too small, one with one block, the end
        {96, 7, {{"00:10", "02:FF"}, {"04:00", "05:FF"}}},               // leftovers in each page
        {256, 4, {{"00:01", "02:FF"}, {"04:00", "04:FF"}}},
        {1, 6, {{"00:FE", "01:00"}, {"02:FF", "02:FF"}}}};
    Database database(store_);
    const auto take = [&](const Givens &all) {
        database.transact([&] {
            askWhatUnitsHave(database, all);
            database.ask("SELECT 1");
            give(database, all);
        });
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &[count, units, ranges] = cases[i];
        const std::array<std::string, 2> pools = {fmt::format("one{}", i), fmt::format("all{}", i)};
        for (const auto &[first, last] : ranges) {
            for (size_t pool : {0, 1}) {
                const std::string begin = fmt::format("0{}:00:00:{:02}:", 2 + 4 * pool, i);
                addRange(database, pools[pool], begin + first, begin + last, 0);
            }
        }
        std::vector<Given> one, all;
        for (int unit = 0; unit <= units; ++unit) {
            const RunRecord run = runOf(fmt::format("{}-{}", i, unit % units));  // the first one again at the end
            save(database, run);
            one.push_back({pools[0], run.unit, run.id, count});
            all.push_back({pools[1], run.unit, run.id, count});
        }
        Givens together;
        for (Given &each : one) take({&each});
        for (Given &each : all) together.push_back(&each);
        take(together);
        const auto lowBytes = [](std::vector<std::string> texts) {
            for (std::string &text : texts) text = text.substr(text.find(':') + 1);
            return texts;
        };
        for (size_t unit = 0; unit < one.size(); ++unit)
            EXPECT_EQ(lowBytes(all[unit].values), lowBytes(one[unit].values)) << "case " << i << ", unit " << unit;
        const Table left = listRanges(database, pools[1]), expected = listRanges(database, pools[0]);
        ASSERT_EQ(left.rows.size(), expected.rows.size()) << "case " << i;
        for (size_t row = 0; row < left.rows.size(); ++row)
            EXPECT_EQ(lowBytes(cells(left, row)), lowBytes(cells(expected, row))) << "case " << i;
    }
}

TEST_P(Store, ImportsAFileWholeOrNotAtAll) {
    Database database(store_);
    addRange(database, "mac", "04:00:00:00:00:00", "04:00:00:00:00:FF", 0);
    const auto import = [&](const char *pool, const std::string &content, const char *kind) {
        std::ofstream(folder_ / "file") << content;
        std::string why = "none";
        try {
            return fmt::format("{} added", importFile(database, pool, folder_ / "file", kind, -1).added);
        } catch (const Refusal &error) {
            return std::string(error.what());
        }
    };
    const std::vector<std::array<const char *, 4>> files = {
        {"key", "\uFEFF# keys\r\n\"a,b\"\r\n\t c \r\n\r\n", "values", "2 added"},
        {"key", "d\na,b\n", "", "file:2: the line has 2 columns"},
        {"key", "d\n\"a,b\"\n", "", "file:2: \"a,b\" is in this pool already"},
        {"key", "d\ne\nd\n", "", "file:3: \"d\" is in line 1 already"},
        {"key", "d\ne\tf\n", "", "file:2: a tab"},
        {"key", "d\n\xFF\n", "", "file:2: this is not text in UTF-8"},
        {"key", "d\n\"e\n", "", "file:2: a quote"},
        {"key", "d;1\n", "", "file:1: columns are separated with commas"},
        {"key", "d,\n", "", "file:1: a column is empty"},
        {"key", "", "", "no lines"},
        {"key", "06:00:00:00:00:00\n", "addresses", "has values"},
        {"key", "040000000010\nd\n", "", "file:1: 04:00:00:00:00:10 is in the pool \"mac\" already"},
        {"key", "06:00:00:00:00:00\nd\ne\n", "", "file:1: \"06:00:00:00:00:00\" is a MAC address"},
        {"key", "060000000000\nd\n", "", "2 added"},
        {"mac", "05FFFFFFFFFF,060000000010\n", "", "first byte"},
        {"mac", "060000000000,060000000010\n", "", "file:1: 06:00:00:00:00:00 is in the pool \"key\" already"},
        {"mac", "Address\n06:00:00:00:00:01\nx\n", "", "file:1: \"Address\" is not a MAC address"},
        {"mac", "060000000011\n060000000001,060000000011", "", "file:2: 06:00:00:00:00:11 is in line 1 already"},
        {"mac", "06:00:00:00:00:02\n06:00:00:00:00:01 \n06-00-00-00-00-04,06-00-00-00-00-07", "", "6 added"},
        {"new", "Schl\u00fcssel\nA-1\nA-2\n", "values", "file:1: \"Schl\u00fcssel\" looks like a heading"},
        {"new", "key\nA-1\n", "values", "\"key\" looks like a heading"},
        {"new", "\"Key\"\nA-10\n", "values", "2 added"},
        {"new", "ABCD\nABC1\nABC2\n", "", "3 added"},
        {"new", "a\nbc\nAB1\n", "", "3 added"},
        {"newer", "a\n", "", "add --kind"},
        {"", "a\n", "values", "a plan cannot ask for this pool"}};
    for (const auto &[pool, content, kind, said] : files) EXPECT_THAT(import(pool, content, kind), HasSubstr(said));
    EXPECT_THAT(cells(listRanges(database, "mac"), 1),
                ElementsAre("06:00:00:00:00:01", "06:00:00:00:00:02", "0", "2", "0"));
}

TEST_P(Store, RecordsRunsAndAnswers) {
    const auto kPass = Verdict::kPassed, kFail = Verdict::kFailed;
    RunRecord first = runOf("A"), cut;
    {
        const auto records = station();
        const auto run = [&](RunRecord record, std::vector<Verdict> verdicts, double volts, int seconds) {
            record.end += std::chrono::seconds(seconds);
            records->begins(record);
            endSteps(*records, record, verdicts, volts);
            return record;
        };
        first = run(first, {kPass, kFail}, 2.1, 10);
        run(runOf("A"), {kPass, kPass}, 2.2, 20);
        run(runOf("B"), {kFail}, 1.9, 30);
        run(runOf("C"), {kPass, kPass}, 1.8, 40);
        run(runOf(""), {kPass, kPass}, 2.0, 50);
        records->begins(cut = runOf("B"));
    }
    station();  // the next process finds the run that the last one left
    Database database(store_);
    EXPECT_EQ(show(database, "B")[0].table.rows[0][4], "interrupted");
    EXPECT_EQ(show(database, cut.id)[0].table.rows[0][7], "interrupted");
    const RunRecord again = loadRun(database, first.id);
    EXPECT_EQ(again.steps[1].reply, "no \uFFFD text\uFFFD");
    database.transact([&] { save(database, again); });
    EXPECT_EQ(cells(show(database, first.id)[0].table, 0)[9], "MAC {mac}");
    EXPECT_THAT(cells(yields(database, {}, By::kAll), 0),
                ElementsAre("all", "4", "5", "50", "75", "1", "1", "30", "50"));
    EXPECT_TRUE(yields(database, {{"", "2020-01-01"}}, By::kPlace).empty());
    EXPECT_THAT(cells(failuresByStep(database, {}), 1), ElementsAre("PING", "1", "50", "100"));
    EXPECT_NEAR(std::stod(cells(measuredValues(database, {}), 0).back()), 2.24, 0.1);
    EXPECT_EQ(listRuns(database, {.filter = {}, .failed = true, .limit = 1}).rows.size(), 1);
    EXPECT_THAT(listRuns(database, {}).numbers, ElementsAre(false, false, false, false, false, false, true, false, true,
                                                            false, false, false, false, true));
    EXPECT_EQ(csvOf(Table{{"serial", "seconds"}, {{"=1", "-1"}, {"1.10", "1.10"}}, {false, true}}),
              "serial,seconds\n'=1,-1\n1.10,1.10\n");
    EXPECT_EQ(cellText("1.10", false) + cellText("1.10", true), "1.101.100");
    // Both databases answer the document's questions.
    const std::string all = contentOf(SOURCES "/docs/database.md");
    for (size_t end = 0, at; (at = all.find("```sql\n", end)) != std::string::npos;) {
        end = all.find("```\n", at + 7);
        EXPECT_EQ(refusal([&] { database.ask(all.substr(at + 7, end - at - 7)); }), "");
    }
    database.run("INSERT INTO schema_version (version) VALUES (99)");
    EXPECT_THAT(station()->away(), HasSubstr("newer version"));
}

// The kind of what a call throws.
std::string failureOf(const std::function<void()> &call) try { return call(), "none"; } catch (const TooSlow &) {
    return "too slow";
} catch (const StoreAway &) {
    return "away";
} catch (const StoreError &) {
    return "refused";
}

TEST_P(Store, IsAwayOrRefusesByTheDatabasesOwnCodes) {
    Database database(store_), other(store_);
    const std::string station = "INSERT INTO stations (key, name, seen) VALUES ($1, 'a', '2026-11-21T17:30:00.000Z')";
    const auto add = [&](Database &to, const char *key) { return failureOf([&] { to.run(station, {key}); }); };
    EXPECT_EQ(add(database, "a"), "none");
    EXPECT_EQ(add(database, "a"), "refused");
    EXPECT_EQ(failureOf([&] { database.ask("SELECT nothing FROM nowhere"); }), "refused");
    EXPECT_EQ(failureOf([&] {
                  database.transact([&] {
                      database.queue(station, {"b"});
                      database.queue(station, {"a"});
                      database.queue(station, {"c"});
                  });
              }),
              "refused");
    EXPECT_THAT(cells(database.ask("SELECT count(*) FROM stations"), 0), ElementsAre("1"));
    const std::string endless =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
    other.onlyAsk(std::chrono::milliseconds(100));
    EXPECT_EQ(failureOf([&] { other.ask(endless); }), "too slow");
    EXPECT_EQ(add(other, "d"), "away");
    // Another thread ends a question, and all that follow.
    Database asked(store_), polled(store_);
    const auto rows = std::regex_replace(endless, std::regex("count\\(\\*\\)"), "i");
    const auto interrupt = [&](const Table &, const std::vector<Value> &) { asked.interrupt(); };
    EXPECT_EQ(failureOf([&] { asked.each(rows, {}, interrupt); }), "too slow");
    EXPECT_EQ(failureOf([&] { asked.ask("SELECT 1"); }), "too slow");
    std::thread question([&] { EXPECT_EQ(failureOf([&] { polled.ask(endless); }), "too slow"); });
    polled.interrupt();
    question.join();
    Archive archive(store_);
    const auto stop = [&](const Table &, const std::vector<Value> &) { archive.stop(); };
    EXPECT_EQ(failureOf([&] { archive.ask([&](Database &open) { open.each(rows, {}, stop); }); }), "too slow");
    EXPECT_EQ(failureOf([&] { archive.ask([](Database &open) { open.ask("SELECT 1"); }); }), "too slow");
    if (!shared_) {  // a limit on pages acts like a full disk: a row of 100 kB no longer fits
        database.ask("PRAGMA max_page_count = 30");
        EXPECT_EQ(add(database, std::string(100'000, 'e').c_str()), "away");
        EXPECT_EQ(add(database, "f"), "none");
        return;
    }
    const auto process = pid_t(std::stoi(*database.ask("SELECT pg_backend_pid()").rows[0][0]));
    database.giveUpAfter(std::chrono::milliseconds(100));
    EXPECT_EQ(failureOf([&] { database.ask(endless); }), "away");
    ::kill(process, SIGSTOP);
    EXPECT_EQ(add(database, "g"), "away");  // and the connection is lost
    ::kill(process, SIGCONT);
    Database killed(store_), last(store_);
    const std::string who = *killed.ask("SELECT pg_backend_pid()").rows[0][0];
    last.run("SELECT pg_terminate_backend($1)", {who});
    EXPECT_EQ(add(killed, "h"), "away");
    // A station that vanished within a transaction does not keep the pools locked.
    EXPECT_EQ(failureOf([&] {
                  last.transact([&] {
                      last.lock({"pool mac"});
                      last.run("SELECT 1");
                      Database waiting(store_);
                      waiting.transact([&] { waiting.lock({"pool mac"}); });
                  });
              }),
              "away");
}

TEST(Spread, AddsUpToTheFiguresOfAllReadings) {
    const std::vector<double> values = {1e9 + 1, 1e9 + 2.5, 1e9 + 4, 1e9 + 4, 1e9 - 3};
    const auto spreadOf = [&](size_t from, size_t to) {
        Spread spread;
        spread.numbers = spread.measured = double(to - from);
        for (size_t i = from; i < to; ++i) spread.mean += values[i] / spread.numbers;
        for (size_t i = from; i < to; ++i) spread.squares += std::pow(values[i] - spread.mean, 2);
        for (size_t i = from; i < to; ++i) spread.lowest = std::fmin(spread.lowest, values[i]);
        return spread;
    };
    const Spread all = spreadOf(0, values.size());
    for (size_t cut = 0; cut <= values.size(); ++cut) {
        Spread sum = spreadOf(0, cut);
        sum += spreadOf(cut, values.size());
        EXPECT_EQ(sum.measured, all.measured);
        EXPECT_EQ(sum.lowest, all.lowest);
        EXPECT_NEAR(sum.mean, all.mean, 1e-6);
        EXPECT_NEAR(sum.squares, all.squares, 1e-5);
    }
}

TEST(StoreName, ShowsNoPasswords) {
    const std::map<std::string, std::string> names = {
        {"postgresql://line:secret@left:5432/store?password=secret", "postgresql://left/store"},
        {"postgresql://line@left/store?password=secret", "postgresql://left/store"},
        {"postgresql:///store?host=/run/left&user=secret", "postgresql:///store"},
        {"postgresql://line:sec@secret@left/store", "postgresql://"},
        {"postgresql://line:sec:ret@secret:5432@left/store", "postgresql://"},
        {"postgresql://line:%secret@left/store", "postgresql://"},
        {"mysql://line:secret@left/store", "mysql"},
        {"line.db", "line.db"}};
    for (const auto &[name, shown] : names) {
        EXPECT_EQ(shownName(name), shown);
        const bool isRefused = shown == "postgresql://" || shown == "mysql";
        EXPECT_THAT(isRefused ? refusal([&] { openStore(name, Database::Missing::kIsMade); }) : "store",
                    AllOf(HasSubstr("store"), Not(HasSubstr("secret"))));
    }
}

// Makes a store of what an older version has left; returns its name.
std::string storeOf(const std::string &now, const fs::path &folder, bool shared, const std::vector<int> &versions) {
    const std::vector<std::array<const char *, 3>> types = {
        {"@id", "INTEGER PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
        {"@key", "TEXT", "TEXT COLLATE \"C\""},
        {"@time", "TEXT", "TIMESTAMPTZ(3)"},
        {"@json", "TEXT", "JSONB"},
        {"@bool", "BIGINT", "BOOLEAN"}};
    std::string sql;
    for (const int version : versions) sql += contentOf(fmt::format(SOURCES "/tests/store_version_{}.sql", version));
    for (const auto &type : types) sql = std::regex_replace(sql, std::regex(type[0]), type[1 + shared]);
    const std::string name = fmt::format("old{}", versions.back());
    if (shared) Database(now, Database::Missing::kIsIgnored).run("CREATE DATABASE " + name);
    const std::string store =
        shared ? std::regex_replace(now, std::regex("///postgres"), "///" + name) : (folder / name).string();
    Database old(store, Database::Missing::kIsIgnored);
    for (size_t end; (end = sql.find(";\n")) != std::string::npos; sql.erase(0, end + 2)) old.run(sql.substr(0, end));
    return store;
}

// Whatever version had made a store: brought forward, it has the same content.
TEST_P(Store, BringsLaterVersionsForward) {
    for (std::vector<int> versions = {2}; versions.back() < Database::kNewest;
         versions.push_back(versions.back() + 1)) {
        const int version = versions.back();
        SCOPED_TRACE(version);
        Database database(storeOf(store_, folder_, shared_, versions));
        const RunRecord run = loadRun(database, "20261121T173000.000Z-00000001");
        EXPECT_EQ(run.steps.at(0).reply + run.steps[0].hint, "PING 2ask");
        EXPECT_EQ(run.operatorName, version < 4 ? "" : "Eve");
        EXPECT_EQ(listRuns(database, {.filter = {}, .file = "kernel.bin"}).rows.size(), version < 4 ? 0 : 1);
        EXPECT_EQ(database.ask("SELECT file FROM archives").rows.size(), version < 3 ? 0 : 1);
        // A failure without a cause was the unit's, an interruption the station's.
        EXPECT_EQ(run.cause, Cause::kNone);
        EXPECT_EQ(listRuns(database, {{.cause = "unit"}}).rows.size(), 1);
        EXPECT_EQ(cells(failuresByCause(database, {}), 0)[0], "station");
        EXPECT_THAT(cells(yields(database, {}, By::kAll), 0),
                    ElementsAre("all", "1", "2", "0", "100", "1", "1", "10.3", "10.3"));
        EXPECT_THAT(cells(valuesTable(spreadsByPlace(database, {}, ""), true), 0),
                    testing::IsSupersetOf({"left", "volts", "2.125"}));
        EXPECT_EQ(failureOf([&] { database.run("UPDATE runs SET cause = 'nobody'"); }), "refused");
        EXPECT_THAT(refusal([&] { addRange(database, "mac", "06:00:00:00:00:00", "06:00:00:00:00:FF", -1); }),
                    HasSubstr("06:00:00:00:00:1F is in the pool \"key\" already"));
    }
}

TEST_P(Store, BringsVersion1Forward) {
    store_ = storeOf(store_, folder_, shared_, {1});
    EXPECT_EQ(poolNames(store_), (std::set<std::string>{"key", "mac"}));
    EXPECT_THAT(refusal([&] { Database(store_, Database::Missing::kIsAnError); }), HasSubstr("store upgrade"));
    if (!shared_) backUp(store_, folder_ / "copy.db");
    const auto records = station();
    EXPECT_THAT(said_, HasSubstr("version 1"));
    Database database(store_, Database::Missing::kIsAnError);
    const RunRecord run = loadRun(database, "20261121T173000.000Z-00000001");
    EXPECT_EQ(isoTime(run.end), "2026-11-21T17:30:10.250Z");
    EXPECT_EQ(run.variables.at("serial") + run.steps.at(1).hint, "Aask");
    EXPECT_EQ(run.steps.at(0).measurements.at(0).value, 2.125);
    EXPECT_THAT(cells(show(database, "A")[1].table, 3),
                ElementsAre("mac", "02:00:00:00:00:FF", run.id, "2026-11-21T17:30:01.000Z"));
    EXPECT_THAT(cells(yields(database, {{"2026-11-21", "2026-11-22"}}, By::kHour), 0).front(), "2026-11-21T17");
    EXPECT_EQ(valuesTable(spreadsByPlace(database, {{"2026-11-21T17:30", "2026-11-21T17:31"}}, ""), true).rows.size(),
              1);
    RunRecord again = runOf("A"), other = runOf("C");
    records->begins(again);
    records->begins(other);
    EXPECT_EQ(records->bind("mac", again, 4).at(0), "02:00:00:00:00:FC");
    EXPECT_EQ(records->bind("mac", other, 4).at(0), "02:00:00:00:01:00");
    EXPECT_EQ(records->bind("key", other, 1).at(0), "a");
    EXPECT_THAT(refusal([&] { addRange(database, "mac", "06:00:00:00:00:00", "06:00:00:00:00:0F", -1); }),
                HasSubstr("06:00:00:00:00:01 is in the pool \"key\" already"));
    database.run("DELETE FROM steps WHERE run = 1");
    database.run("DELETE FROM measurements WHERE run = 1");
    EXPECT_EQ(database.run("DELETE FROM runs WHERE id = 1"), 1);
    EXPECT_EQ(show(database, "02:00:00:00:00:FF")[1].table.rows.size(), 4);
    const std::string begins = "INSERT INTO ranges (pool, first, last, next, retired) VALUES (1, ";
    for (const std::string &change :
         {std::string("UPDATE runs SET verdict = 'perhaps'"), std::string("UPDATE ranges SET last = last + 10000"),
          begins + "2199023255800, 2199023255804, 2199023255800, FALSE)",
          begins + "2199023256066, 2199023256067, 2199023256066, FALSE)",
          std::string("INSERT INTO steps (run, step, title, verdict, cut, started_after, seconds, attempts)"
                      " VALUES (2, 1, 'PING', 'perhaps', 0, 0, 0, 0)")})
        EXPECT_EQ(failureOf([&] { database.run(change); }), "refused") << change;
    for (const char *const change : {"UPDATE pool_rows SET number = 2199023256070 WHERE value = 'b'",
                                     "UPDATE ranges SET last = 6597069766657 WHERE last = 2199023256073"})
        EXPECT_EQ(failureOf([&] { database.run(change); }), shared_ ? "none" : "refused") << change;
    if (!shared_) return;
    EXPECT_THAT(cells(database.ask("SELECT pg_typeof(started), pg_typeof(variables) FROM runs"), 0),
                ElementsAre("timestamp with time zone", "jsonb"));
}

TEST_P(Store, KeepsRecordsWhole) {
    RunRecord run = fullRun();
    const auto records = station();
    records->begins(run);
    for (const size_t step : {0, 2}) records->stepEnded(run, step);
    Database database(store_);
    while (loadRun(database, run.id).steps.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    records->ends(run);
    RunRecord stored = loadRun(database, run.id);
    stored.station = run.station;
    for (size_t i = 0; i < stored.steps.size(); ++i) stored.steps[i].planned = run.steps[i].planned;  // not kept
    EXPECT_EQ(dump(stored, 2), dump(run, 2));
    // By another program.
    database.run(fmt::format("UPDATE measurements SET value = {0}, maximum = {0}", shared_ ? "'infinity'" : "9e999"));
    const Measurement found = parseRecord(dump(loadRun(database, run.id))).steps[0].measurements.at(0);
    EXPECT_TRUE(std::isnan(found.value) && !found.max);
    database.run("DELETE FROM steps");
    EXPECT_TRUE(loadRun(database, run.id).steps.empty());
}

TEST_P(Store, CountsWhatSaysSomethingAboutUnits) {
    const auto records = station();
    const auto run = [&](const char *serial, const char *plan, Verdict verdict, Cause cause, bool reference) {
        RunRecord record = runOf(serial);
        record.plan = plan;
        record.cause = cause;
        record.reference = reference;
        if (record.plan == "other") record.variables["product"] = "X";
        record.planDigest = plan;
        record.files = {{1, "first.bin", 1, plan}, {2, "second.bin", 2, "abc"}};
        records->begins(record);
        endSteps(*records, record, {verdict, verdict == Verdict::kPassed ? verdict : Verdict::kNotRun});
    };
    run("B", "line", Verdict::kFailed, Cause::kConnection, false);
    run("B", "line", Verdict::kPassed, Cause::kNone, false);
    run("R", "line", Verdict::kFailed, Cause::kUnit, true);
    run("C", "other", Verdict::kFailed, Cause::kUnit, false);
    run("C", "other", Verdict::kPassed, Cause::kNone, false);
    Database database(store_);
    const std::string here = *failuresByCause(database, {}).rows.at(0)[1];
    // Units, runs, first pass yield, final yield, retests.
    const std::vector<std::pair<Filter, std::vector<std::string>>> filters = {
        {{}, {"2", "3", "50", "100", "1"}},
        {{.plan = "line"}, {"1", "1", "100", "100", "0"}},
        {{.product = "X"}, {"1", "2", "0", "100", "1"}},
        {{.plan = "other", .product = "X", .station = here, .place = "left"}, {"1", "2", "0", "100", "1"}},
        {{.cause = "unit"}, {"0", "1", "0", "-", "0"}},
        {{.station = "elsewhere"}, {}},
        {{.place = "right"}, {}}};
    for (const auto &[filter, expected] : filters) {
        const Table found = yields(database, filter, By::kAll);
        const auto all = found.empty() ? std::vector<std::string>() : cells(found, 0);
        EXPECT_EQ(all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.begin() + 6), expected);
        EXPECT_EQ(measuredValues(database, filter).empty(), expected.empty());
    }
    EXPECT_THAT(cells(failuresByStep(database, {}), 0), ElementsAre("PING", "1", "100", "100"));
    EXPECT_THAT(cells(failuresByCause(database, {}), 0), ElementsAre("connection", here, "left", "PING", "1"));
    // The list of runs has those that were counted.
    for (const char *const cause : {"unit", "connection"}) {
        const auto counted = failuresByStep(database, {.cause = cause}).rows.at(0);
        const Table listed = listRuns(database, {.filter = {.cause = cause}, .failed = true, .step = *counted[0]});
        EXPECT_EQ(std::to_string(listed.rows.size()), counted[1]);
    }
    EXPECT_EQ(cells(measuredValues(database, {{}, "line"}), 0)[3], "4");  // none of the reference unit's
    const auto ran = [&](const char *file) { return listRuns(database, {.filter = {}, .file = file}).rows.size(); };
    EXPECT_EQ(ran("first.bin"), 5);
    EXPECT_EQ(ran("second.bin"), 2);  // the others did not get so far
    EXPECT_EQ(ran("other"), 2);
    EXPECT_THAT(cells(show(database, "C").back().table, 1), testing::Contains("second.bin"));
    EXPECT_EQ(cells(yields(database, {}, By::kPlan), 1)[0], "other");
    EXPECT_THAT(cells(yields(database, {}, By::kPlace), 0), testing::Contains("left"));
    const auto values = cells(valuesTable(spreadsByPlace(database, {{}, "line"}, ""), true), 0);
    EXPECT_EQ(values[0] + " " + values[1], here + " left");
    EXPECT_THAT(cells(histogram(database, {{}, "line"}, values[3], 4), 0),
                ElementsAre(values[7], values[9], values[1], values[5], values[6]));
    const size_t names = measuredValues(database, {{}, "line"}).rows.size();
    for (const Value &unit : {Value("another"), Value()}) {
        database.run("UPDATE measurements SET unit = $1 WHERE run = (SELECT min(run) FROM measurements)", {unit});
        EXPECT_EQ(measuredValues(database, {{}, "line"}).rows.size(), 2 * names);
    }
}

TEST_P(Store, ShowsRunsSideBySideWhateverTheirStepsMeasure) {
    RunRecord run = runOf("</script>");
    const auto records = station();
    records->begins(run);
    for (size_t i = 0; i < run.steps.size(); ++i) {
        run.steps[i].verdict = Verdict::kPassed;
        run.steps[i].measurements = {{"seconds", double(i) + 0.5, {}, {}, "", true}};
    }
    records->ends(run);
    Archive archive(store_);
    const auto content =
        std::find_if(kContents.begin(), kContents.end(), [](const auto &one) { return one.page == "run"; });
    const Query query(PageRequest{"/run", {{"run", run.id}}, ""});
    const std::string page = pageOf(documentOf(archive, *content, query), query);
    EXPECT_THAT(page, AllOf(HasSubstr("<td>0.5</td>"), HasSubstr("<td>1.5</td>"), HasSubstr("\\u003c/script>")));
    EXPECT_THAT(page, Not(testing::AnyOf(HasSubstr("href=\"\""), HasSubstr("serial\":\"</script"))));
    if (!shared_) return;
    // The writer keeps its connection, and the pages one of theirs.
    std::vector<std::thread> asking;
    for (int i = 0; i < 20; ++i)
        asking.emplace_back([&] { archive.ask([](Database &open) { open.ask("SELECT pg_sleep(0.05)"); }); });
    for (std::thread &each : asking) each.join();
    Database database(store_);
    const auto others = [&] {
        return *database
                    .ask("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qcstation'"
                         " AND pid <> pg_backend_pid()")
                    .rows[0][0];
    };
    for (int i = 0; i < 500 && others() != "2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(others(), "2");
}

TEST_P(Store, KeepsWhatABoardInWorkStillDoesWhileTheStoreIsAway) {
    auto records = station();
    RunRecord inWork = runOf("A"), later = runOf("B");
    records->begins(inWork);
    goAway();
    EXPECT_THAT(refusal([&] { records->begins(later); }), HasSubstr(" is away: "));
    EXPECT_THAT(refusal([&] { records->bind("mac", inWork, 4); }), HasSubstr(" is away: "));
    EXPECT_THAT(records->away(), HasSubstr(" is away: "));
    endSteps(*records, inWork, {Verdict::kPassed, Verdict::kPassed});
    records.reset();  // the station ends, and the next process finds what it kept
    comeBack();
    records = station();
    EXPECT_EQ(records->away(), "");
    Database database(store_);
    EXPECT_EQ(show(database, inWork.id)[0].table.rows[0][7], "passed");
    EXPECT_EQ(show(database, inWork.id)[1].table.rows.size(), 2);
    if (shared_) return;
    fs::rename(store_, store_ + "-moved");  // by somebody: no empty store takes its place
    for (int i = 0; i < 600 && records->away().find("no such file") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(refusal([&] { records->begins(later); }), HasSubstr("no such file"));
}

}  // namespace
}  // namespace station
