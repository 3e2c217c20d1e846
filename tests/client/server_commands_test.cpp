// A server that sends its client commands: the client answers each (CmdAbort
// and CmdMessage with ReplyDone, a code nobody defined with ReplyBadCommand),
// ignores them and goes on serving the session.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "nerix/client.h"

namespace Nerix::Test {
namespace {

TEST(ServerCommands, TheClientAnswersCommandsFromItsServerAndGoesOn) {
    std::mutex lock;
    std::condition_variable changed;
    std::string text;
    nerix::Callbacks callbacks;
    callbacks.onText = [&](const char *bytes, size_t length) {
        std::lock_guard<std::mutex> guard(lock);
        text.append(bytes, length);
        changed.notify_all();
    };
    nerix::ServerOptions options;
    options.serverPath = NERIX_COMMANDING_SERVER;
    nerix::Client client;
    ASSERT_TRUE(client.Start(options, callbacks)) << client.LastError();
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return text.find('\n') != std::string::npos; });
        // ReplyDone is 1, ReplyBadCommand 2; -1 would be no answer at all.
        EXPECT_EQ(text, "replies: abort=1 unknown=2 negative=2 message=1 abort=1\n");
    }
    // The session still works both ways.
    EXPECT_TRUE(client.Write("more input\n"));
    EXPECT_TRUE(client.Sync());
    EXPECT_TRUE(client.Running());
    client.Close();
    nerix::ServerExit exit = client.ExitStatus();
    EXPECT_TRUE(exit.ended);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.exitCode, 0);
}

}  // namespace
}  // namespace Nerix::Test
