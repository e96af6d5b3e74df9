#pragma once
// The real program's test hooks: the state file, the control channel and the
// message-box record, each switched on by an environment variable. They are
// compiled only with SETTOOL_TEST_HOOKS=ON, into an object library that the
// test build's bin/settool and the test programs link. Every other program,
// and the settool that is installed, takes the stand-ins kept in the platform
// libraries (NoTestHooks.cpp): they read no variable and open no file.
namespace platform {

// What a toolkit keeps alive while its hooks run.
class TestHook {
public:
    virtual ~TestHook() = default;
};

} // namespace platform
