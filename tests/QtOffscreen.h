// One Qt application object for a whole test program, without a display
// (QT_QPA_PLATFORM=offscreen), made before the first test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace kstest {

template <class App>
class QtOffscreen : public ::testing::Environment {
public:
  explicit QtOffscreen(const char* programName) : name_(programName) {}
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name_), nullptr};
    app_ = new App(argc, argv);
  }
  App* app() const { return app_; }

private:
  const char* name_;
  App* app_ = nullptr;
};

// Registers the environment; `name` must live for the whole program (a literal).
template <class App>
QtOffscreen<App>* UseQtOffscreen(const char* name) {
  auto* env = new QtOffscreen<App>(name);
  ::testing::AddGlobalTestEnvironment(env);
  return env;
}

} // namespace kstest
