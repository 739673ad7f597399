// An environment variable set (or unset) for the life of an object.
//
// Thread: the environment is the process's; set it while no other thread of the test reads it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace wendaro::test {

// Sets `name` to `value` (unsets it when `value` is null), and puts back what was there before
// when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace wendaro::test
