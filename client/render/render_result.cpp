/*
 * Keeps a result's values in a separate allocation that the public accessors read and
 * detail::FieldsOf opens to the engine for writing. Every constructor allocates, and moves swap
 * instead of emptying, so fields_ is never null and nothing here tests it. A new constructor or
 * move has to keep that rule.
 */
#include "render_result.h"

#include <memory>

namespace nerix {

namespace detail {

RenderResultFields &FieldsOf(RenderResult &result) { return *result.fields_; }
const RenderResultFields &FieldsOf(const RenderResult &result) { return *result.fields_; }

}  // namespace detail

RenderResult::RenderResult() : fields_(std::make_unique<detail::RenderResultFields>()) {}
RenderResult::~RenderResult() = default;
RenderResult::RenderResult(const RenderResult &other)
    : fields_(std::make_unique<detail::RenderResultFields>(*other.fields_)) {}
RenderResult &RenderResult::operator=(const RenderResult &other) {
    // Assigns into the existing allocation, so a reference taken earlier through FieldsOf stays
    // valid and sees the new values.
    if (this != &other) *fields_ = *other.fields_;
    return *this;
}
// A moved-from result keeps values (a fresh result's), so that reading it
// again is no fault.
RenderResult::RenderResult(RenderResult &&other) noexcept
    : fields_(std::make_unique<detail::RenderResultFields>()) {
    fields_.swap(other.fields_);
}
RenderResult &RenderResult::operator=(RenderResult &&other) noexcept {
    // The source is left with this object's former values, not with fresh ones, and moving a
    // result onto itself changes nothing.
    fields_.swap(other.fields_);
    return *this;
}

RenderStatus RenderResult::Status() const { return fields_->status; }
int RenderResult::Pages() const { return fields_->pages; }
int RenderResult::PageCount() const { return fields_->pageCount; }
// A reference into the result, like the strings below: it must not outlive the result.
const std::vector<int> &RenderResult::MissingPages() const { return fields_->missingPages; }
const std::string &RenderResult::MissingReason() const { return fields_->missingReason; }
int RenderResult::ServerExitCode() const { return fields_->serverExitCode; }
int RenderResult::ServerSignal() const { return fields_->serverSignal; }
int RenderResult::ErrorPage() const { return fields_->errorPage; }
const std::string &RenderResult::ErrorName() const { return fields_->errorName; }
const std::string &RenderResult::ErrorOperator() const { return fields_->errorOperator; }
const std::string &RenderResult::Message() const { return fields_->message; }
bool RenderResult::OptionsRefused() const { return fields_->optionsRefused; }

}  // namespace nerix
