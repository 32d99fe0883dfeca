// The clock check: every 10 s while a child with time limits is active, a tick
// that does not come at the expected pace means the clock moved; the time server
// is asked off the main thread, so other timers and session events go on meanwhile.
#include "service/uKestrinService.h"

#include "Common/uAppSettings.h"

namespace ks {

void TKestrinService::InitDefaultTimeZone() { FTimeZone = DefaultTimeZone(Registry()); }

void TKestrinService::CheckNetTime() {
  // 1.
  if (FTimeCheckBusy) return;
  timNetTime->stop();
  FTimeCheckBusy = true;
  // 2.-3.
  SysTime now = Now();
  if (ClockTrusted(FLastTimeCheck, now)) {
    FLastTimeCheck = now;
    FinishNetTimeCheck(false);
    return;
  }
  // 4. The previous query has ended: its end came back to this thread.
  if (FNetTimeWorker.joinable()) FNetTimeWorker.join();
  FNetTimeWorker = std::jthread([this, clock = SystemClock, zone = FTimeZone, server = ConfiguredTimeServer(),
                                 timeout = NetTimeTimeout, nowFn = Now](std::stop_token stop) {
    bool accepted = false;
    try {
      accepted = clock && SyncNetTime(*clock, zone, server, timeout, nowFn, stop);
    } catch (...) {
    }
    if (stop.stop_requested()) return;
    QMetaObject::invokeMethod(this, [this, accepted] { FinishNetTimeCheck(accepted); }, Qt::QueuedConnection);
  });
}

void TKestrinService::FinishNetTimeCheck(bool Accepted) {
  // 4. The clock was just set, so "now" is read after it.
  if (Accepted) FLastTimeCheck = Now();
  // 5. A session refresh meanwhile left the timer off because the check ran; it
  // comes back only while the setting still asks for it.
  bool enable = FRunning;
  if (enable) {
    try {
      enable = TKsHmSettings().AutoTimeControl;
    } catch (...) {
      enable = false;
    }
  }
  FTimeCheckBusy = false;
  if (enable) timNetTime->start();
}

void TKestrinService::StopNetTimeCheck() {
  FNetTimeWorker.request_stop();
  if (FNetTimeWorker.joinable() && FNetTimeWorker.get_id() != std::this_thread::get_id()) FNetTimeWorker.join();
}

} // namespace ks
