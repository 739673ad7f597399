// Catches what the code under test reports (platform/diagnostics.hpp) for as long as it lives,
// and puts the sink that was there back when it goes.
#pragma once

#include "platform/async/diagnostics.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro::test {

class CapturedReports {
public:
    CapturedReports() {
        previous_ = set_diagnostics_sink([this](std::string_view source, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(source) + ": " + std::string(text));
        });
    }
    ~CapturedReports() { set_diagnostics_sink(std::move(previous_)); }
    CapturedReports(const CapturedReports&) = delete;
    CapturedReports& operator=(const CapturedReports&) = delete;

    // Every report so far as "SOURCE: TEXT".
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // True when some report contains `part`.
    bool any_contains(std::string_view part) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    DiagnosticsSink previous_;
};

}  // namespace wendaro::test
