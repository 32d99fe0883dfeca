// "Opcje programu" beside a running service: a forbidden site added in the
// dialog is blocked as soon as OK has told the service (command 9), asked by
// ksfilter the way the network filter asks.
#include "QtOffscreen.h"
#include "TestUtil.h"

#include "Common/BWShareMem.h"
#include "Common/uDBFiles.h"
#include "Common/uFilterEngine.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "console/udMain.h"
#include "console/ufOptions.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "service/uKestrinService.h"

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

using namespace ks;
using namespace ks::console;
namespace fs = std::filesystem;

namespace {

// Evaluated once during static initialisation, before any test runs; never read, hence
// maybe_unused.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_options_service");

// The session numbered in the session table row written in SetUp for user "ala".
constexpr SessionId kSession = 3;

// Start launches nothing and reports success.
struct NoStarter : TProgramStarter {
  bool Start(const std::string&, const std::vector<std::string>&) override { return true; }
};
struct NoTray : TTrayPurger {
  void Purge(const std::string&) override {}
};

class OptionsWithService : public kstest::RootFixture {
protected:
  // Builds a home installation under work/ with its templates, links the built engine into its own
  // folder, and registers session 3 for "ala" under the current uid. It adds parent "tata"/"tajne"
  // and child "ala", who blocks category P and has no time limit, and writes empty URL lists.
  void SetUp() override {
    RootFixture::SetUp();
    work = tmp.str() + "/work/";
    kstest::makeHomeInstallation(work);
    makeDirs(work + "Template");
    for (auto& e : fs::directory_iterator(std::string(KESTRIN_DATA_DIR) + "/Template"))
      fs::copy_file(e.path(), work + "Template/" + e.path().filename().string());
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    fs::create_symlink(kstest::binDir() + "/" + kEngineFileName, engineDir / kEngineFileName);
    WriteSessionTable(SessionTablePath(), {{kSession, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
    {
      TKsUserFile f(UsersFileName(), true);
      auto parent = NewDefaultChild();
      parent->SetName("tata");
      parent->SetPassword("tajne");
      parent->SetParent(true);
      ASSERT_TRUE(f.AddUser(std::move(parent)));
      auto ala = NewDefaultChild();
      ala->SetName("ala");
      ala->SetPassword("x");
      TCharSet set;
      EmptySet(set);
      AddMembers(set, "P");
      ala->SetBlockedCategories(set);
      ala->SetTimeLimitEnabled(false);
      ASSERT_TRUE(f.AddUser(std::move(ala)));
    }
    for (const char* list : {"urls.dat", "urlsup.dat", "uurls.dat"}) WriteUrlList(work + "DB/" + list, {});
  }
  void TearDown() override {
    // The service goes first; then the shared block named after kRulesVersionName is unlinked so
    // the next test does not find it.
    svc.reset();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  // The verdict the service gives a fresh process that asks for `host`.
  long Verdict(const std::string& host) {
    // The counter gives each call its own request file.
    static int n = 0;
    const std::string req = tmp.str() + "/req" + std::to_string(++n);
    kstest::writeFile(req, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // ksfilter asks in order: a process event for image /x, then one carrying the HTTP request for
    // `host`. The verdict is read from the second output line; a missing field records a failure
    // and gives -1.
    auto r = kstest::runProgram(kstest::binDir() + "/ksfilter", {"--sequence"}, "type=2 image=/x\ntype=5 data=" + req + "\n",
                                {"KESTRIN_ROOT=" + root.string()});
    std::istringstream in(r.out);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    std::smatch m;
    if (!std::regex_search(second, m, std::regex("\"verdict\":(\\d+)"))) {
      ADD_FAILURE() << r.out << r.err;
      return -1;
    }
    return std::stol(m[1]);
  }

  std::string work;
  fs::path engineDir;
  std::unique_ptr<TKestrinService> svc;
};

TEST_F(OptionsWithService, AForbiddenSiteAddedInTheDialogIsBlockedRightAfterOk) {
  svc = std::make_unique<TKestrinService>(engineDir.string());
  std::vector<std::string> messages;
  svc->MessageBox = [&](const std::string& c, const std::string& t) { messages.push_back(c + "|" + t); };
  svc->TerminateApplication = [](int) {};
  bool started = false;
  svc->NtServiceStart(started);
  ASSERT_TRUE(started);
  // Before the dialog, the site is not blocked (verdict 1 means blocked).
  EXPECT_NE(Verdict("zakazana.test"), 1);

  TKsUserFile users(UsersFileName(), false);
  ASSERT_TRUE(users.LoadAll());
  NoStarter starter;
  // Commands go through the real channel to the running service, not a recording sender.
  TServiceCommandSender channel;
  TdmMain dm(users, starter, channel, work, tmp.str() + "/Kestrin.ini");
  dm.Credentials().Set("tata", "tajne");
  NoTray tray;
  TOptionsServices s;
  s.Tray = &tray;
  s.EnginePath = (engineDir / kEngineFileName).string();
  // Every question is answered with the mixed-case address in category P, which "ala" blocks.
  s.AskUrl = [](QWidget*, bool, QString& address, char& category) {
    address = QStringLiteral("Zakazana.TEST");
    category = 'P';
    return true;
  };
  TfrmOptions form(dm, s);
  ASSERT_TRUE(form.PrepareShow());
  ASSERT_TRUE(form.AddAddress(1, QString()));
  ksui::TScriptedSink sink;
  // Any message the dialog shows during OK is recorded and counted as a failure below.
  ksui::setMessageSink(&sink);
  form.btnOk->click();
  ksui::setMessageSink(nullptr);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  for (const auto& m : sink.shown) ADD_FAILURE() << m.text.toStdString();
  // Right after OK the site is blocked for "ala", while another host still is not.
  EXPECT_EQ(Verdict("zakazana.test"), 1);
  EXPECT_NE(Verdict("dozwolona.test"), 1);
  EXPECT_TRUE(messages.empty());
}

} // namespace
