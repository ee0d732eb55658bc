// The power schedule routes through the plug-in loader against a temporary
// installation with the real korcfg.so: what reaches poweron.rgt and
// poweroff.rgt (4 bytes per entry), the order of the answer, past entries and
// refused bodies.
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "translator_helper.h"

using namespace trtest;

namespace {

// Now in the schedules' encoding: local wall-clock fields counted as UTC.
qint64 LocalNow() {
  const QDateTime now = QDateTime::currentDateTime();
  // Only the date and time fields are carried over and relabelled as UTC: 14:00 in a zone three
  // hours behind UTC counts as 14:00 UTC, not 17:00. Plain toSecsSinceEpoch on now would be off by
  // the zone's offset.
  return QDateTime(now.date(), now.time(), Qt::UTC).toSecsSinceEpoch();
}

std::vector<int32_t> Entries(const QByteArray& bytes) {
  // The division drops an incomplete last entry, so 6 bytes give one entry. A test that cares
  // about the exact length checks size() too.
  std::vector<int32_t> entries(static_cast<size_t>(bytes.size()) / 4);
  std::memcpy(entries.data(), bytes.constData(), entries.size() * 4);
  return entries;
}

class Schedule : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
    // A day ahead, so that no entry becomes past, and is dropped, while a test runs.
    t1_ = LocalNow() + 86400;
    t2_ = t1_ + 3600;
  }
  Reply Post(const QByteArray& body, const QByteArray& target = "/mon/1.0/device/000/config/agenda") {
    return Call(plugin_, QStringLiteral("HTTP_POST"), target, body);
  }
  QByteArray Item(qint64 datetime, int type) {
    // The members stand in the order and spacing of the answer, so the same text serves as posted
    // item and as expected reply.
    return "{\"datetime\":" + QByteArray::number(datetime) + ",\"type\":" + QByteArray::number(type) + "}";
  }
  QByteArray On() { return ReadFile(inst_.path("000/poweron.rgt")); }
  QByteArray Off() { return ReadFile(inst_.path("000/poweroff.rgt")); }
  qint64 t1_ = 0, t2_ = 0;
};

}  // namespace

TEST_F(Schedule, EmptyDirectoryReadsAsEmptyList) {
  const Reply reply = Get("/mon/1.0/device/000/config/agenda");
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "[]");
}

TEST_F(Schedule, PostedEntriesAreStoredFourBytesEachAndReadBackSorted) {
  const QByteArray body = "[" + Item(t2_ + 60, 1) + "," + Item(t2_, 0) + "," + Item(t1_, 1) + "]";
  const Reply reply = Post(body);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "{\"status\":1}");
  EXPECT_EQ(Entries(On()), (std::vector<int32_t>{int32_t(t1_), int32_t(t2_ + 60)}));
  EXPECT_EQ(Off().size(), 4);
  EXPECT_EQ(Entries(Off()), (std::vector<int32_t>{int32_t(t2_)}));
  // The answer gives the type 1 entries by time and then the type 0 one: t2_ comes last although
  // it is earlier than t2_ + 60.
  EXPECT_EQ(Get("/mon/1.0/device/000/config/agenda").body,
            "[" + Item(t1_, 1) + "," + Item(t2_ + 60, 1) + "," + Item(t2_, 0) + "]");
}

TEST_F(Schedule, PastEntriesAreDropped) {
  ASSERT_EQ(Post("[" + Item(LocalNow() - 86400, 1) + "," + Item(t1_, 0) + "]").status, 0);
  // A past entry does not make the body refused; it is left out and the rest is stored.
  EXPECT_EQ(On().size(), 0);
  EXPECT_EQ(Entries(Off()), (std::vector<int32_t>{int32_t(t1_)}));
  EXPECT_EQ(Get("/mon/1.0/device/000/config/agenda").body, "[" + Item(t1_, 0) + "]");
}

TEST_F(Schedule, EmptyListEmptiesBothSchedules) {
  ASSERT_EQ(Post("[" + Item(t1_, 1) + "," + Item(t2_, 0) + "]").status, 0);
  ASSERT_EQ(Post("[]").status, 0);
  EXPECT_EQ(On().size(), 0);
  EXPECT_EQ(Off().size(), 0);
}

TEST_F(Schedule, RefusedBodiesLeaveBothFilesAsTheyWere) {
  ASSERT_EQ(Post("[" + Item(t1_, 1) + "," + Item(t2_, 0) + "]").status, 0);
  const QByteArray on = On(), off = Off();
  // Each refusal names the item and member refused.
  const std::pair<QByteArray, const char*> cases[] = {
      {"", ""},
      {"not json", ""},
      {"{\"datetime\":1,\"type\":1}", ""},
      {"[" + Item(t1_, 2) + "]", "[0].type"},
      {"[" + Item(t1_, -1) + "]", "[0].type"},
      {"[{\"datetime\":" + QByteArray::number(t1_) + "}]", "[0].type"},
      {"[{\"type\":1}]", "[0].datetime"},
      {"[{\"datetime\":4294967296,\"type\":1}]", "[0].datetime"},
      {"[{\"datetime\":1.5,\"type\":1}]", "[0].datetime"},
      {"[" + Item(t1_, 1) + ",5]", "[1]"},
  };
  // A body that is no list is refused with an empty member. 4294967296 is 2^32 and does not fit
  // the 4 bytes of an entry.
  for (const auto& [body, member] : cases) {
    const Reply reply = Post(body);
    EXPECT_EQ(reply.status, 400) << body.toStdString();
    EXPECT_EQ(Json(reply.body)["member"].toString(), member) << body.toStdString();
    EXPECT_FALSE(Json(reply.body)["reason"].toString().isEmpty()) << body.toStdString();
  }
  // The last body opens with a valid item: one bad item refuses the whole list, not just itself.
  EXPECT_EQ(On(), on);
  EXPECT_EQ(Off(), off);
}

TEST_F(Schedule, DeviceIdSelectsTheDirectoryAndMustBeThreeDigits) {
  ASSERT_TRUE(QDir().mkpath(inst_.path("001")));
  ASSERT_EQ(Post("[" + Item(t1_, 1) + "]", "/mon/1.0/device/001/config/agenda").status, 0);
  EXPECT_EQ(Entries(ReadFile(inst_.path("001/poweron.rgt"))), (std::vector<int32_t>{int32_t(t1_)}));
  // The id picks the directory, so a post for 001 must not reach 000.
  EXPECT_FALSE(QFile::exists(inst_.path("000/poweron.rgt")));
  EXPECT_EQ(Post("[]", "/mon/1.0/device/../config/agenda").status, 400);
  EXPECT_EQ(Get("/mon/1.0/device/00/config/agenda").status, 400);
}
