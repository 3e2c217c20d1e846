// Fuzz target: the commands a hostile or broken server puts into the mailbox
// of the client's output block (block 0), which no server of ours sends but
// CmdSync and CmdMessage: CmdAbort, codes nobody defined, messages of any
// type and content, each with or without output before it.
//
// The input plays the server on the raw block: it writes output into the
// ring, stores a command and its message area and signals the command event,
// as a server's writer does. The client's reader, with the client's own
// message handlers, then waits and takes the output exactly as its pump does.
//
// What must hold: nothing escapes the wait (the pump goes on after anything);
// every command is answered once the output before it has been taken, with
// ReplyDone for CmdSync, CmdAbort and CmdMessage and ReplyBadCommand for any
// other code; a wait ends as an abort only on CmdAbort; the output comes out
// as it went in.
#include <fuzzer/FuzzedDataProvider.h>

#include "client_state.h"
#include "display_messages.h"
#include "fuzz_check.h"

namespace Nerix::Test {
namespace {

using nerix::Client;

constexpr size_t MaxOperations = 40;

int32_t Load(const int32_t &field) { return __atomic_load_n(&field, __ATOMIC_SEQ_CST); }
void Store(int32_t &field, int32_t value) { __atomic_store_n(&field, value, __ATOMIC_SEQ_CST); }

// The region, the client's reader of block 0 and a writer on the same block
// for the server's part; they live as long as the process.
class Fixture {
public:
    Fixture() {
        regionName = "nerix-fuzz-commands-" + std::to_string(GetCurrentProcessId());
        if (!region.Create(regionName.c_str())) FuzzFailure("the region", region.Problem());
        output = new Nerix::ChannelReader(regionName.c_str(), Nerix::ServerOutputBlock);
        server = new Nerix::ChannelWriter(regionName.c_str(), Nerix::ServerOutputBlock);
        // Set for good, as when the session ends: each wait then answers what
        // is in the mailbox and returns at once instead of sleeping out its
        // time, and the reader's order (data, command, the extra handle) is
        // the pump's.
        stopPump = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        if (output->Block() == nullptr || server->Block() == nullptr || stopPump == nullptr) FuzzFailure("the endpoints");
    }

    std::string regionName;
    Nerix::RegionBuilder region;
    Nerix::ChannelReader *output = nullptr;
    Nerix::ChannelWriter *server = nullptr;
    HANDLE stopPump = nullptr;
};

Fixture &TheFixture() {
    static Fixture *fixture = new Fixture;
    return *fixture;
}

class CommandRound {
public:
    CommandRound(FuzzedDataProvider &input, Fixture &fixture) : input_(input), fixture_(fixture) {
        state_.callbacks.onText = [this](const char *text, size_t length) { textOut_.append(text, length); };
        fixture.output->SetHandler(Nerix::ImageMessageType, nerix::detail::OnImageMessage, &state_);
        fixture.output->SetHandler(Nerix::DeviceMessageType, nerix::detail::OnDeviceMessage, &state_);
        fixture.output->SetHandler(Nerix::PageEventMessageType, nerix::detail::OnExtensionMessage, &state_);
    }

    ~CommandRound() {
        // Whatever is left in the ring or the mailbox goes, for the next input.
        Pump();
        for (auto &entry : state_.images) nerix::detail::ReleaseImage(entry.second);
        state_.images.clear();
        ResetEvent(fixture_.server->CommandEvent());
        Store(fixture_.server->Block()->command, 0);
    }

    void Run() {
        for (size_t done = 0; done < MaxOperations && input_.remaining_bytes() > 0; ++done) {
            if (input_.ConsumeBool()) Output();
            Command();
        }
        Pump();
        FuzzCheck(textOut_ == textIn_, "the output comes out as it went in");
    }

private:
    void Output() {
        std::string text = input_.ConsumeRandomLengthString(200);
        DWORD length = static_cast<DWORD>(text.size());
        fixture_.server->Write(text.data(), &length);
        textIn_.append(text, 0, length);
    }

    int32_t CommandCode() {
        switch (input_.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return Nerix::CmdSync;
        case 1: return Nerix::CmdAbort;
        case 2:
        case 3: return Nerix::CmdMessage;
        default: return input_.ConsumeIntegral<int32_t>();
        }
    }

    void Command() {
        ChannelBlock *block = fixture_.server->Block();
        int32_t command = CommandCode();
        std::vector<unsigned char> area = input_.ConsumeBytes<unsigned char>(ChannelMessageAreaSize);
        int32_t type = input_.ConsumeIntegralInRange<int32_t>(-1, 4);
        area.resize(ChannelMessageAreaSize);
        std::memcpy(area.data(), &type, sizeof type);
        std::memcpy(block->messageArea, area.data(), area.size());
        Store(block->command, command);
        Store(block->reply, 0);
        SetEvent(fixture_.server->CommandEvent());

        // The command is answered by the wait that finds the ring empty: the
        // pump first takes the output before it.
        bool aborted = Pump();
        int32_t reply = Load(block->reply);
        bool known = command == Nerix::CmdSync || command == Nerix::CmdAbort || command == Nerix::CmdMessage;
        FuzzCheck(reply == (known ? Nerix::ReplyDone : Nerix::ReplyBadCommand), "the reply to a command",
                  std::to_string(command) + " -> " + std::to_string(reply));
        FuzzCheck(!aborted || command == Nerix::CmdAbort, "a wait ends as an abort only on CmdAbort");
    }

    // The pump's steps, as RunPump takes them, until the ring is empty and
    // the mailbox answered; true when a wait ended on an abort.
    bool Pump() {
        Nerix::ChannelReader *output = fixture_.output;
        bool aborted = false;
        for (int wait = 0; wait < 8; ++wait) {
            TakeOutput();
            // A wait of 0 ms looks at the ring only; one that may sleep
            // answers the mailbox once the ring is empty.
            output->WaitForData(INFINITE, fixture_.stopPump);
            if (output->AbortReceived()) aborted = true;
            TakeOutput();
            if (output->RingEmpty() && Load(fixture_.server->Block()->reply) != 0) break;
        }
        return aborted;
    }

    void TakeOutput() {
        Nerix::ChannelReader *output = fixture_.output;
        if (!output->WaitForData(0, fixture_.stopPump)) return;
        const unsigned char *segment = nullptr;
        int32_t length = 0;
        while (output->Peek(&segment, &length)) {
            nerix::detail::ProcessOutput(&state_, segment, static_cast<size_t>(length));
            output->Consume();
        }
    }

    FuzzedDataProvider &input_;
    Fixture &fixture_;
    Client::State state_;
    std::string textIn_, textOut_;
};

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    Nerix::Test::CommandRound round(input, Nerix::Test::TheFixture());
    round.Run();
    return 0;
}
