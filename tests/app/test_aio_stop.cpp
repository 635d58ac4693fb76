// The network thread's end; a binary of its own, since a stopped loop stays stopped.

#include "app/aio.h"

#include "support/test_support.h"

#include <QThread>

#include <gtest/gtest.h>

using testing_support::LogCapture;

namespace {

TEST(AioStop, BeforeStartDoesNothingAfterwardsWorkIsDropped) {
    aio::stop(); // nothing runs yet: no effect on the later start
    QFuture<int> answer = aio::call([] { return 7; });
    answer.waitForFinished();
    EXPECT_EQ(answer.result(), 7);

    QObject* loop = aio::loop();
    aio::stop();
    ASSERT_TRUE(aio::thread()->wait(5000));

    LogCapture log;
    bool ran = false;
    aio::soon([&] { ran = true; });
    EXPECT_EQ(aio::loop(), loop) << "the context outlives its loop";
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.count(QStringLiteral("WARNING aio: aio: мрежовата нишка е спряна")), 1);
}

} // namespace
