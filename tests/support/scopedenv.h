// Sets or unsets one environment variable for a scope and puts the old
// value back afterwards.
#ifndef VOK_TESTS_SUPPORT_SCOPEDENV_H
#define VOK_TESTS_SUPPORT_SCOPEDENV_H

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
    // value NULL unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

#endif
