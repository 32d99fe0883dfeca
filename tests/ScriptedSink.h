// A scripted message sink for the span of a test: boxes are recorded and
// answered from a list instead of shown.
#pragma once

#include "ui/uMessageSink.h"

#include <string>
#include <vector>

namespace kstest {

struct ScriptedSinkScope {
  ScriptedSinkScope() { ksui::setMessageSink(&sink); }
  ~ScriptedSinkScope() { ksui::setMessageSink(nullptr); }
  ScriptedSinkScope(const ScriptedSinkScope&) = delete;
  ScriptedSinkScope& operator=(const ScriptedSinkScope&) = delete;
  // The texts of the boxes shown so far, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : sink.shown) out.push_back(m.text.toStdString());
    return out;
  }
  ksui::TScriptedSink sink;
};

} // namespace kstest
