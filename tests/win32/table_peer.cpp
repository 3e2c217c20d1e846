/*
 * Drives a second copy of this program over pipes: a line is sent, an answer line is read back,
 * and the first number in it is the value. A null child_ means that the start failed, and
 * inputOpen_ guards the input pipe against use after closing. With no child, sending does nothing
 * and reading gives marker answers, so a case fails its checks instead of crashing.
 */
#include "table_peer.h"

#include <sstream>

namespace Nerix::Test {

TablePeer::TablePeer() : child_(ChildProcess::StartSelf("--peer")) { inputOpen_ = child_ != nullptr; }

TablePeer::~TablePeer() {
    if (!child_) return;
    CloseInput();
    if (!child_->WaitForExit(10000)) child_->Kill();
}

void TablePeer::Send(const std::string &line) {
    if (!inputOpen_) return;
    std::fprintf(child_->Input(), "%s\n", line.c_str());
    // Without the flush the command could stay in the buffer while both processes wait for each
    // other.
    std::fflush(child_->Input());
}

std::string TablePeer::ReadLine() {
    char buffer[4096];
    if (!child_ || !std::fgets(buffer, sizeof buffer, child_->Output())) return "<peer gone>";
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::vector<long long> TablePeer::Numbers(const std::string &answer) {
    std::istringstream words(answer);
    std::vector<long long> numbers;
    long long number;
    while (words >> number) numbers.push_back(number);
    return numbers;
}

long long TablePeer::Value(const std::string &line) {
    Send(line);
    return ReadValue();
}

long long TablePeer::ReadValue() {
    std::vector<long long> numbers = Numbers(ReadLine());
    // The text "<peer gone>" holds no leading number, so a lost peer ends up here as -99.
    return numbers.empty() ? -99 : numbers[0];
}

void TablePeer::CloseInput() {
    if (!inputOpen_) return;
    std::fclose(child_->Input());
    inputOpen_ = false;
}

void TablePeer::Finish() {
    if (!child_) return;
    CloseInput();
    if (!child_->WaitForExit(30000)) child_->Kill();
}

long long TablePeer::ExitCode(unsigned milliseconds) {
    if (!child_ || !child_->WaitForExit(milliseconds)) return -1;
    return child_->ExitCode();
}

void TablePeer::Kill() {
    if (!child_) return;
    CloseInput();
    child_->Kill();
}

}  // namespace Nerix::Test
