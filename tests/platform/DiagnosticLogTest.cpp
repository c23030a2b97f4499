/*
 * Exercises the diagnostic log at three levels: the formatting of one line, the TLogFile that
 * appends to a path and changes files at a byte limit, and the process-wide log behind Open, Info,
 * Warning and Close. The file tests work in a fresh temporary folder and judge the log by reading
 * its files back with LinesOf. The process-wide log is state shared by the tests of one program,
 * so a test that opens it has to close it again.
 */
#include "platform/DiagnosticLog.h"

#include "platform/Process.h"
#include "support/TestEnv.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qr {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty list. Binary mode keeps a carriage return in the line, where the
// comparisons would notice it.
std::vector<std::string> LinesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(DiagnosticLog, ALineIsTheUtcTimeToTheMillisecondThePidTheLevelAndOneLineOfText) {
    struct Case {
        std::int64_t ms;
        diag::TLevel level;
        std::string text, line;
    } cases[] = {
        {0, diag::TLevel::Info, "start", "1970-01-01T00:00:00.000Z 42 INFO start\n"},
        {1766052924123, diag::TLevel::Warning, "w", "2025-12-18T10:15:24.123Z 42 WARN w\n"},
        {951782400000, diag::TLevel::Error, "leap", "2000-02-29T00:00:00.000Z 42 ERROR leap\n"},
        // A label with a line break stays one line.
        {0, diag::TLevel::Info, "a\nb\r\x1F\x7F\xC5\x81",
         "1970-01-01T00:00:00.000Z 42 INFO a\\x0Ab\\x0D\\x1F\\x7F\xC5\x81\n"},
    };
    // 951782400000 ms are 11016 whole days; 1 January 2000 is day 10957, and 59 more days lead to
    // 29 February, so a calendar without that leap day would print 1 March.
    for (const auto& c : cases)
        EXPECT_EQ(diag::FormatLine(c.ms, 42, c.level, c.text), c.line);
}

#ifdef _WIN32
TEST(DiagnosticLog, LivesInTheUsersLocalApplicationData) {
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(diag::DefaultLogPath(), std::string(local) + "\\VELDANORIX\\quorvel-riza.log");
}
#else
TEST(DiagnosticLog, LivesInTheXdgStateHome) {
    test::ScopedEnv home("HOME", "/home/u");
    struct Case {
        std::optional<std::string> state;
        std::string path;
    } cases[] = {
        {"/var/st", "/var/st/quorvel-riza/quorvel-riza.log"},
        {std::nullopt, "/home/u/.local/state/quorvel-riza/quorvel-riza.log"},
        {"", "/home/u/.local/state/quorvel-riza/quorvel-riza.log"},
        // A relative value is not a base directory.
        {"st", "/home/u/.local/state/quorvel-riza/quorvel-riza.log"},
    };
    for (const auto& c : cases) {
        // Lasts for one pass of the loop, so no case sees the value of the one before it.
        test::ScopedEnv state("XDG_STATE_HOME", c.state);
        EXPECT_EQ(diag::DefaultLogPath(), c.path) << c.state.value_or("(unset)");
    }
}

TEST(DiagnosticLog, MakesItsFoldersAndFilePrivate) {
    test::TempDir dir;
    diag::TLogFile log((dir.Path() / "state/quorvel-riza/quorvel-riza.log").string());
    ASSERT_TRUE(log.IsOpen());
    ASSERT_TRUE(log.Append("x\n"));
    // Both folders are made by the log, so both must be private, not just the inner one. The mask
    // drops bits beyond read, write and execute, such as a set-group-ID bit taken over from the
    // parent.
    for (const char* made : {"state", "state/quorvel-riza"})
        EXPECT_EQ(fs::status(dir.Path() / made).permissions() & fs::perms::all,
                  fs::perms::owner_all)
            << made;
    EXPECT_EQ(fs::status(dir.Path() / "state/quorvel-riza/quorvel-riza.log").permissions() &
                  fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(DiagnosticLog, AppendsAndKeepsOneOldFileOnceTheLimitIsReached) {
    test::TempDir dir;
    const fs::path file = dir.Path() / "log" / "q.log";
    const fs::path old = dir.Path() / "log" / "q.log.1";
    {
        // The block closes this log, so the next one starts on a file that already has 25 bytes
        // and must count them.
        diag::TLogFile earlier(file.string(), 100);
        ASSERT_TRUE(earlier.Append("kept from an earlier run\n"));
    }
    diag::TLogFile log(file.string(), 100);
    // 28 bytes a line: a file takes three (the earlier run's 25 bytes and two
    // lines, at first); the line that would pass 100 bytes starts a new one.
    for (int i = 1; i <= 9; ++i)
        ASSERT_TRUE(log.Append("line " + std::to_string(i) + " of the rotation test\n"));
    // The files were, in order: the earlier line with 1 and 2 (81 bytes), 3 to 5 (84), 6 to 8
    // (84), then 9 alone. Each change of file replaced the old one, so the first two are gone.
    EXPECT_EQ(LinesOf(file), (std::vector<std::string>{"line 9 of the rotation test"}));
    // Only the newest old file is kept.
    EXPECT_EQ(LinesOf(old), (std::vector<std::string>{"line 6 of the rotation test",
                                                      "line 7 of the rotation test",
                                                      "line 8 of the rotation test"}));
    EXPECT_FALSE(fs::exists(dir.Path() / "log" / "q.log.1.1"));
    EXPECT_FALSE(fs::exists(dir.Path() / "log" / "q.log.2"));
}

// Each writer holds its own handle, as separate agents do; lines must come
// out whole, also across the rotations they cause each other.
TEST(DiagnosticLog, WritersAtOnceNeverInterleaveWithinALine) {
    test::TempDir dir;
    const fs::path file = dir.Path() / "q.log";
#ifdef _WIN32
    constexpr int kLines = 250; // each line opens the file: slow under wine
#else
    constexpr int kLines = 1000;
#endif
    const std::string padding(60, 'x');
    // The first limit leaves room for all lines, so each one must be found again. The second makes
    // the files change several times and old lines vanish, so there the form, the uniqueness and
    // the file sizes are what can be checked.
    for (const std::uintmax_t limit : {diag::kMaxLogBytes, std::uintmax_t{16 * 1024}}) {
        // Lines left from the first pass would show up as written twice in the second.
        fs::remove(file);
        fs::remove(dir.Path() / "q.log.1");
        std::vector<std::thread> writers;
        for (const char* name : {"A", "B", "C", "D"})
            writers.emplace_back([&, name] {
                diag::TLogFile log(file.string(), limit);
                for (int i = 0; i < kLines; ++i)
                    log.Append(std::string("writer") + name + " " + std::to_string(i) + " " +
                               padding + "\n");
            });
        for (auto& w : writers)
            w.join();
        const std::regex whole("writer[A-D] [0-9]+ x{60}");
        std::set<std::string> seen;
        for (const fs::path& f : {file, dir.Path() / "q.log.1"})
            for (const std::string& line : LinesOf(f)) {
                EXPECT_TRUE(std::regex_match(line, whole)) << "torn line: " << line;
                EXPECT_TRUE(seen.insert(line).second) << "written twice: " << line;
            }
        if (limit == diag::kMaxLogBytes) {
            EXPECT_EQ(seen.size(), 4u * kLines);
            EXPECT_FALSE(fs::exists(dir.Path() / "q.log.1"));
        } else {
            EXPECT_LE(fs::file_size(file), limit);
            EXPECT_LE(fs::file_size(dir.Path() / "q.log.1"), limit);
        }
    }
}

TEST(DiagnosticLog, AFolderThatCannotBeMadeLeavesTheLogOff) {
    test::TempDir dir;
    // A file where the folder should be: nothing can be made there, even by root.
    dir.Write("state", "not a folder");
    const std::string path = (dir.Path() / "state" / "quorvel-riza" / "q.log").string();
    diag::TLogFile file(path);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Append("lost\n"));
    // The process-wide log must report the same failure and stay disabled, not half open.
    EXPECT_FALSE(diag::Open(path));
    EXPECT_FALSE(diag::Enabled());
    diag::Info("nowhere to go"); // does nothing, throws nothing
}

TEST(DiagnosticLog, TheProcessLogWritesOnlyOnceOpened) {
    test::TempDir dir;
    const fs::path file = dir.Path() / "qr" / "q.log";
    diag::Info("before");
    EXPECT_FALSE(fs::exists(dir.Path() / "qr")) << "a closed log made its folder";
    ASSERT_TRUE(diag::Open(file.string()));
    EXPECT_TRUE(diag::Enabled());
    diag::Warning("during");
    diag::Close();
    diag::Info("after");
    // One line proves both ends: the message before Open and the one after Close are dropped, not
    // kept for later.
    const auto lines = LinesOf(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "\\.[0-9]{3}Z " +
                                            std::to_string(CurrentProcessId()) + " WARN during")))
        << lines[0];
}

TEST(DiagnosticLog, SaysWhichSystemItRunsOn) {
    const std::string system = diag::SystemDescription();
#ifdef _WIN32
    EXPECT_EQ(system.rfind("Windows ", 0), 0u) << system;
#else
    EXPECT_EQ(system.rfind("Linux ", 0), 0u) << system;
#endif
}

} // namespace
} // namespace qr
