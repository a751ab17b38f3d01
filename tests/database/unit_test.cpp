// The parts that need no server: the connection string's checks, what a
// failed connection comes to, the cursor's slots, the outbox's lines and
// the rule a look-up decides by.
#include "records.h"
#include "tools/gang/database/connect_error.h"
#include "tools/gang/database/conninfo.h"
#include "tools/gang/database/cursor.h"
#include "tools/gang/database/lookup.h"
#include "tools/gang/database/outbox.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

using namespace recorddb;

namespace
{

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST(ConnInfo, RefusedWithTheReason)
{
    struct {
        const char *conninfo;
        const char *refusal; // a part of it; empty: accepted
    } cases[] = {
        {"host=db.line dbname=factory user=line3", ""},
        {"service=line", ""},
        {"postgresql://line3@db.line/factory?sslmode=verify-full", ""},
        {"", ""},
        {"host=db.line password=secret", "holds a password"},
        {"postgresql://line3:secret@db.line/factory", "holds a password"},
        {"host='db.line", "does not parse: unterminated quoted string"},
        {"hots=db.line", "does not parse: invalid connection option \"hots\""},
        {"postgresql://db.line/x?colour=blue", "does not parse: invalid URI query parameter"},
    };
    for (const auto &c : cases) {
        const std::string refusal = conninfo_refusal(c.conninfo);
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, "") << c.conninfo;
        else
            EXPECT_TRUE(has(refusal, c.refusal)) << c.conninfo << ": " << refusal;
    }
}

TEST(ConnectFailure, RefusedOnlyWhenWaitingWillNotMendIt)
{
    struct {
        const char *message; // as libpq gives it with PQERRORS_VERBOSE
        bool needed_password;
        bool refused;
        const char *sqlstate;
        const char *readable;
    } cases[] = {
        {"connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  28P01: password "
         "authentication failed for user \"pw\"\nLOCATION:  auth_failed, auth.c:334\n",
         false, true, "28P01",
         "connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  password "
         "authentication failed for user \"pw\""},
        {"connection to server failed: FATAL:  28000: role \"x\" does not exist\n", false, true,
         "28000", "connection to server failed: FATAL:  role \"x\" does not exist"},
        {"connection to server failed: FATAL:  3D000: database \"nope\" does not exist\n", false,
         true, "3D000", "connection to server failed: FATAL:  database \"nope\" does not exist"},
        {"connection to server failed: fe_sendauth: no password supplied\n", true, true, "",
         "connection to server failed: fe_sendauth: no password supplied"},
        {"connection to server failed: FATAL:  57P03: the database system is starting up\n", false,
         false, "57P03", "connection to server failed: FATAL:  the database system is starting up"},
        {"connection to server failed: FATAL:  53300: sorry, too many clients already\n", false,
         false, "53300", "connection to server failed: FATAL:  sorry, too many clients already"},
        {"connection to server on socket \"/n/.s.PGSQL.5432\" failed: No such file or "
         "directory\n\tIs the server running locally and accepting connections on that socket?\n",
         false, false, "",
         "connection to server on socket \"/n/.s.PGSQL.5432\" failed: No such file or directory "
         "Is the server running locally and accepting connections on that socket?"},
    };
    for (const auto &c : cases) {
        const failure f = connect_failure(c.message, c.needed_password);
        EXPECT_EQ(f.refused, c.refused) << c.message;
        EXPECT_EQ(f.sqlstate, c.sqlstate) << c.message;
        EXPECT_EQ(f.message, c.readable) << c.message;
    }
}

TEST(CursorSlot, OnlyAWholeSlotIsRead)
{
    const std::string slot = cursor_slot(12345, 7);
    ASSERT_EQ(slot.size(), 64u);
    EXPECT_EQ(slot.back(), '\n');
    std::uint64_t offset = 0, sequence = 0;
    ASSERT_TRUE(parse_cursor_slot(slot, offset, sequence));
    EXPECT_EQ(offset, 12345u);
    EXPECT_EQ(sequence, 7u);
    // Torn or altered: the digits of an offset mixed with another's, a lost
    // tail, zeros where the write did not reach.
    std::string mixed = slot;
    mixed[15] = '9';
    const std::string bad[] = {mixed, slot.substr(0, 40) + std::string(24, '\0'),
                               std::string(64, '\0'), slot.substr(0, 63)};
    for (const std::string &b : bad)
        EXPECT_FALSE(parse_cursor_slot(b, offset, sequence)) << b;
}

TEST(CursorFile, TheLatestWholeSlotWinsAndOneLockHolder)
{
    support::scratch_dir dir;
    const std::string path = dir.file("record.jsonl.cursor");
    cursor_file a(path), b(path);
    std::string error;
    ASSERT_TRUE(a.open(error)) << error;
    ASSERT_TRUE(b.open(error)) << error;
    EXPECT_EQ(a.read(), 0u); // a new cursor: nothing acknowledged
    ASSERT_TRUE(a.try_lock());
    EXPECT_FALSE(b.try_lock()); // another open file of the same cursor waits its turn
    for (const std::uint64_t offset : {100u, 250u, 900u})
        ASSERT_TRUE(a.write(offset, error)) << error;
    a.unlock();
    ASSERT_TRUE(b.try_lock());
    EXPECT_EQ(b.read(), 900u);
    // The fourth write torn by a crash: the slot it went to (the first) is
    // garbage; the other holds the acknowledgement before, which is read.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string torn = cursor_slot(5000, 4).substr(0, 30);
    ASSERT_EQ(pwrite(fd, torn.data(), torn.size(), 0), static_cast<ssize_t>(torn.size()));
    close(fd);
    EXPECT_EQ(b.read(), 900u);
    ASSERT_TRUE(b.write(1200, error));
    EXPECT_EQ(a.read(), 1200u);
}

class Outbox : public testing::Test
{
  protected:
    support::scratch_dir dir;
    std::string record = dir.file("record.jsonl");

    void append(const std::string &bytes) const
    {
        std::ofstream(record, std::ios::app | std::ios::binary) << bytes;
    }
};

TEST_F(Outbox, WholeLinesAfterTheCursorInBatches)
{
    outbox box(record);
    box.scan(); // no record yet: nothing waits
    EXPECT_EQ(box.waiting(), 0u);
    append("{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":");
    box.scan();
    EXPECT_EQ(box.waiting(), 3u); // the cut line waits until it is whole
    batch b = box.next(2, 1 << 20);
    EXPECT_EQ(b.json_array, "[{\"n\":1},{\"n\":2}]");
    EXPECT_EQ(b.lines, 2u);
    EXPECT_EQ(b.end, 16u);
    box.acknowledge(b.end);
    EXPECT_EQ(box.waiting(), 1u);
    append("4}\nnot json\n\n{\"n\":5}\n");
    box.scan();
    EXPECT_EQ(box.waiting(), 5u);
    b = box.next(10, 1 << 20);
    EXPECT_EQ(b.json_array, "[{\"n\":3},{\"n\":4},{\"n\":5}]");
    EXPECT_EQ(b.not_json, 2u);
    EXPECT_EQ(b.first_not_json, 32u); // "not json" starts after four lines of 8 bytes
}

TEST_F(Outbox, ByteLimitTakesOneLineAtLeast)
{
    append(std::string("{\"long\":\"") + std::string(200000, 'x') + "\"}\n{\"n\":2}\n");
    outbox box(record);
    box.scan();
    ASSERT_EQ(box.waiting(), 2u);
    const batch b = box.next(100, 1000);
    EXPECT_EQ(b.lines, 1u);
    EXPECT_EQ(b.end, 200012u);
}

TEST_F(Outbox, ACursorThatCannotBeOneStartsOver)
{
    append("{\"n\":1}\n{\"n\":2}\n");
    struct {
        std::uint64_t cursor;
        std::size_t waiting;
    } cases[] = {
        {8, 1},   // after the first line
        {16, 0},  // after both
        {5, 2},   // inside a line: the record is not the one the cursor was for
        {400, 2}, // past the end: the same
    };
    for (const auto &c : cases) {
        outbox box(record);
        box.scan();
        box.set_cursor(c.cursor);
        EXPECT_EQ(box.waiting(), c.waiting) << c.cursor;
    }
}

TEST_F(Outbox, AReplacedRecordIsReadFromItsStart)
{
    append("{\"n\":1}\n{\"n\":2}\n");
    outbox box(record);
    box.scan();
    box.acknowledge(16);
    EXPECT_EQ(box.waiting(), 0u);
    const std::string rotated = dir.file("record.jsonl.1");
    ASSERT_EQ(rename(record.c_str(), rotated.c_str()), 0);
    append("{\"n\":3}\n");
    box.scan();
    EXPECT_EQ(box.waiting(), 1u);
    EXPECT_EQ(box.next(10, 1 << 20).json_array, "[{\"n\":3}]");
}

TEST(Decide, TheLatestLineDecides)
{
    const std::string sha(64, 'a'), other(64, 'b');
    const lookup_request firmware{"SN01", sha, "firmware"};
    struct {
        const char *what;
        std::optional<latest_line> latest;
        lookup_verdict verdict;
    } cases[] = {
        {"no line", std::nullopt, lookup_verdict::flash},
        {"ok, this image", latest_line{"s", "r", "1-1", "e", "ok", sha, "firmware"},
         lookup_verdict::skip},
        {"failed, this image", latest_line{"s", "r", "1-1", "e", "failed", sha, "firmware"},
         lookup_verdict::flash},
        {"ok, another image", latest_line{"s", "r", "1-1", "e", "ok", other, "firmware"},
         lookup_verdict::flash},
        {"ok, erased", latest_line{"s", "r", "1-1", "e", "ok", "", "erase"}, lookup_verdict::flash},
        {"ok, same bytes as parameters", latest_line{"s", "r", "1-1", "e", "ok", sha, "parameters"},
         lookup_verdict::flash},
        {"skipped as done", latest_line{"s", "r", "1-1", "e", "skipped", sha, "firmware"},
         lookup_verdict::flash},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decide(c.latest, firmware), c.verdict) << c.what;
}

} // namespace
