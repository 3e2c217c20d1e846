// Runs a clean-up step when the scope ends, also when a fatal assertion
// returns from the test early: a thread still joinable or a file left on the
// machine would outlive the failure it was meant to report.
#ifndef NERIX_TESTS_SUPPORT_AT_SCOPE_EXIT_H
#define NERIX_TESTS_SUPPORT_AT_SCOPE_EXIT_H

#include <functional>
#include <utility>

namespace Nerix::Test {

class AtScopeExit {
public:
    explicit AtScopeExit(std::function<void()> step) : step_(std::move(step)) {}
    ~AtScopeExit() {
        if (step_) step_();
    }
    AtScopeExit(const AtScopeExit &) = delete;
    AtScopeExit &operator=(const AtScopeExit &) = delete;

private:
    std::function<void()> step_;
};

}  // namespace Nerix::Test

#endif
