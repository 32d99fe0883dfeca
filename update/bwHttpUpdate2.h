// The update client: one HTTP request in five modes with retries and proxy
// authentication (TBWWinHttp), and the update-script protocol on top of it
// (TBWHttpUpdate2). No widgets: the owner injects how to wait and how to ask for
// proxy credentials. Requests run on a worker thread; every event reaches the
// thread that started the request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ks {

// name=value entries in their order (names and values are opaque bytes).
using TNameValueList = std::vector<std::pair<std::string, std::string>>;

// Error texts of a request.
inline constexpr const char* kHttpErrConnectionLost = "Połączenie przerwane";
inline constexpr const char* kHttpErrUnreachable = "Serwer niedostępny";
inline constexpr const char* kHttpErrStatus = "Błąd połączenia HTTP: %d";
inline constexpr const char* kHttpErrAborted = "Operacja przerwana przez użytkownika";
inline constexpr const char* kHttpErrCertificate = "Nieprawidłowy certyfikat serwera";

enum class THttpMode { Post = 0, Form = 1, Get = 2, GetToFile = 3, GetToMemory = 4 };

class TBWWinHttp;
using TBWNotifyEvent = std::function<void(TBWWinHttp&)>;

class TBWWinHttp {
public:
  TBWWinHttp();
  virtual ~TBWWinHttp();
  TBWWinHttp(const TBWWinHttp&) = delete;
  TBWWinHttp& operator=(const TBWWinHttp&) = delete;

  // Published properties, in their order.
  bool HttpResult() const { return httpResult_; }
  int MaxRetries = 3;
  int RetryCnt() const { return retryCnt_; }
  TNameValueList HttpFilesToSend;  // name=path
  TNameValueList HttpFieldsToSend; // name=value
  bool ResumeFiles = false;
  bool ShowProxyUserForm = true;
  std::function<void(TBWWinHttp&, int64_t bytes, int percent)> OnDownloadProgress;
  std::function<void(TBWWinHttp&, int percent)> OnUploadProgress;
  TBWNotifyEvent OnUploadBegin, OnUploadError, OnUploadDone, OnUploadRetry;
  TBWNotifyEvent OnDownloadBegin, OnDownloadError, OnDownloadDone, OnDownloadRetry;
  TBWNotifyEvent OnProxyUserDataChanged;

  // Transfer limits (seconds); properties so tests can shorten them.
  long ConnectTimeoutSec = 30;
  long StallLimitSec = 60;
  // Certificates are always checked against the system's store; this file adds
  // trusted authorities (the installation setting "UpdateCaFile").
  std::string CaFile;
  // How the calling thread waits while a request runs: called again and again
  // with a time it may block (KsUpdate processes its Qt events here). Empty: the
  // caller simply blocks until the worker reports something.
  std::function<void(std::chrono::milliseconds)> WaitHook;
  // The proxy credentials prompt ("Połącz z serwerem proxy"): gets the current
  // name and password, returns true for OK with what was typed, false for "Anuluj".
  std::function<bool(std::string& user, std::string& password)> ProxyPrompt;
  // Mode given to files and folders that mode 3 creates; empty: 0644 / 0755.
  std::function<std::pair<mode_t, mode_t>(const std::string& path)> CreateModes;

  void SetProxy(bool enabled, const std::string& server, const std::string& password, const std::string& userName,
                int port);
  const std::string& ProxyUserName() const { return proxyUser_; }
  const std::string& ProxyPassword() const { return proxyPassword_; }

  // The request loop; `bodyOrPath` is the body (mode 0) or the local file (mode 3).
  bool RunRequest(const std::string& url, THttpMode mode, const std::string& bodyOrPath = {});
  // From any thread, or from an event handler.
  void Abort();
  bool Aborted() const { return aborted_; }

  const std::string& ErrorText() const { return errorText_; }
  const std::string& ResponseText() const { return responseText_; }
  const std::string& MemoryStream() const { return memoryStream_; }
  THttpMode Mode() const { return mode_; }

  // A multipart/form-data body of fields then files, for mode 1 (exposed for tests).
  // Returns false (and sets `error`) when a file cannot be read.
  static bool BuildMultipart(const TNameValueList& fields, const TNameValueList& files, std::string& body,
                             std::string& boundary, std::string& error);
  static std::string EscapePartName(const std::string& name);

  struct Attempt; // one transfer's state, shared with the worker

protected:
  enum class TMoment { Begin, Retry, Done, Error };
  // Reports a moment of the request; TBWHttpUpdate2 logs before the event.
  virtual void Report(TMoment m);
  void RaiseEvent(TMoment m);
  void SetErrorText(const std::string& t);
  // Set by the owner of a run: the next request is the run's first.
  bool firstRequestOfRun_ = true;
  std::atomic<bool> aborted_{false};
  std::string errorText_;

private:
  void PerformAttempt(Attempt& a);
  void Pump(Attempt& a);
  void ConfigureHandle(Attempt& a);
  static int ProgressCb(void* user, int64_t dlt, int64_t dln, int64_t ult, int64_t uln);

  void* curl_ = nullptr; // kept across requests so connections stay alive
  bool httpResult_ = false;
  int retryCnt_ = 0;
  THttpMode mode_ = THttpMode::Get;
  std::string responseText_, memoryStream_;
  int proxyPrompts_ = 0;
  bool proxyDialogCancelled_ = false, proxyCredentialsChanged_ = false, useStoredProxyCreds_ = false;
  bool proxyEnabled_ = false;
  std::string proxyServer_, proxyUser_, proxyPassword_;
  int proxyPort_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
};

// Log categories and the form fields of the first request.
enum TBWHttpUpdate2LogOption : unsigned {
  updLogAppendDateTime = 1u << 0,
  updLogUpdateInfo = 1u << 1,
  updLogUnzip = 1u << 2,
  updLogUpload = 1u << 3,
  updLogUploadRetry = 1u << 4,
  updLogDownload = 1u << 5,
  updLogDownloadRetry = 1u << 6,
  updLogStdCmdMsg = 1u << 7,
  updLogStdCmdMsgDlg = 1u << 8,
};
using TBWHttpUpdate2LogOptions = unsigned;
inline constexpr TBWHttpUpdate2LogOptions kAllLogOptions = (1u << 9) - 1;

enum TBWHttpUpdate2ParamsOption : unsigned {
  updSendAppName = 1u << 0,
  updSendAppVersion = 1u << 1,
  updProductVersion = 1u << 2,
  updSendCpuInfo = 1u << 3,
  updSendWinVer = 1u << 4,
  updCustomInfo = 1u << 5,
  updSendSysDate = 1u << 6,
};
using TBWHttpUpdate2ParamsOptions = unsigned;

// Values shared with the update server: the reserved key field's name and the
// string the key is combined with.
inline const std::string kScrambleKeyField = std::string("\x02" "BWKEY" "\x03");
inline const std::string kScrambleFixed = "Rk7#Qe2!wZ";

// The system facts sent with updSendCpuInfo / updSendWinVer (UTF-8).
struct TSysInfoFields {
  std::string cpuManufacture, cpuName, cpuFreq, winVer, winVerNo, winType;
};
TSysInfoFields ReadSysInfoFields();

class TBWHttpUpdate2;
using TUpdErrEvent = std::function<void(TBWHttpUpdate2&, bool& vError)>;
using TUpdMsgEvent = std::function<void(TBWHttpUpdate2&, bool& vError, const std::string& msg)>;
using TUpdNotify = std::function<void(TBWHttpUpdate2&)>;
using TUpdFileEvent = std::function<void(TBWHttpUpdate2&, const std::string& fileName)>;

class TBWHttpUpdate2 : public TBWWinHttp {
public:
  // `random` draws the scrambling keys (empty: seeded from the system).
  explicit TBWHttpUpdate2(std::function<uint32_t()> random = {});

  // Published properties, in their order.
  int UnzipedFileNo() const { return unzipedFileNo_; }
  const std::vector<std::string>& FilesToUnzip() const { return filesToUnzip_; }
  std::string URLToUpdate;
  TBWHttpUpdate2LogOptions LogOptions = kAllLogOptions;
  std::string AppName;
  std::string AppVersion() const;
  void SetAppVersion(const std::string& v);
  std::string ProductVersion() const;
  void SetProductVersion(const std::string& v);
  bool AppVersionFromResource = true;
  std::string LastVersion;
  bool IsLastVersion() const { return AppVersion() == LastVersion; }
  std::string UnzipDir;
  bool UnzipFiles = true;
  std::string UnzipPassword;
  std::string FileNameToRecv;
  const std::vector<std::string>& FilesReceived() const { return filesReceived_; }
  int FilesToReciveCnt() const { return filesToReciveCnt_; }
  std::string FilesToRecvDir;
  TNameValueList Params;
  TBWHttpUpdate2ParamsOptions ParamsOptions = updSendAppName | updSendAppVersion;
  char CmdDelimiter = ' ';
  bool HandleStdCmd = true;
  bool XorSendStr = true;

  TUpdNotify OnUpdateBegin, OnUpdateError, OnUpdateDone;
  TUpdFileEvent OnUnzipBegin, OnUnzipError, OnUnzipDone;
  std::function<void(TBWHttpUpdate2&, int percentsDone)> OnUnzipProgress;
  std::function<void(TBWHttpUpdate2&, const std::string& msg)> OnAddToLog;
  std::function<void(TBWHttpUpdate2&, bool& vHandled, bool& vError, const std::string& cmd,
                     const std::vector<std::string>& params, const std::string& scriptLine)>
      OnCmd;
  std::function<void(TBWHttpUpdate2&, TNameValueList& vParams, TNameValueList& vFilesToSend)> OnCustomInfo;
  std::function<void(TBWHttpUpdate2&, const std::string& cmd, const std::string& scriptLine,
                     const std::vector<std::string>& params)>
      OnStdCmdParamsError;
  TUpdErrEvent OnStdCmd_LastVersion, OnStdCmd_SourceUrl;
  TUpdMsgEvent OnStdCmd_Msg, OnStdCmd_MsgDlg, OnStdCmd_Error;
  std::function<void(TBWHttpUpdate2&, bool& vError, const std::string& stream)> OnStdCmd_MsgFile;
  TUpdMsgEvent OnStdCmd_File;
  std::function<void(TBWHttpUpdate2&, bool& vError, const std::string& url, const std::string& fileName)>
      OnStdCmd_SendFile;
  std::function<void(TBWHttpUpdate2&, bool result)> OnStdCmd_SendFileResult;

  // "Now" for the log's date prefix and the "sysdate" field (empty: the clock).
  std::function<std::chrono::system_clock::time_point()> Now;
  // The program whose version note gives the versions (empty: this program).
  std::string VersionFile;

  bool RunUpdate(const std::string& url = {});
  const std::string& SourceUrl() const { return sourceUrl_; }
  const std::string& Key() const { return key_; }

  // Pieces of the protocol, public for tests.
  static std::string DefaultSourceUrl(const std::string& updateUrl);
  std::string ResolveUrl(const std::string& u) const;
  // The form fields of the first request, scrambled when XorSendStr (draws a new key).
  void BuildFormFields();
  bool ExecuteScript(const std::string& response);
  // Unpacks one archive into UnzipDir; the paths of the files written.
  bool Unzip(const std::string& archive, std::vector<std::string>& written);

protected:
  void Report(TMoment m) override;

private:
  void Log(TBWHttpUpdate2LogOption category, const std::string& msg);
  void NewKey();
  bool ExecuteLine(const std::string& line, int lineNo);
  bool StdFile(const std::vector<std::string>& p);
  bool StdSendFile(const std::vector<std::string>& p);
  bool LocalPathFor(const std::string& url, const std::string* name, std::string& path);

  std::function<uint32_t()> random_;
  std::string appVersion_, productVersion_;
  std::string sourceUrl_, key_;
  std::vector<std::string> filesReceived_, filesToUnzip_;
  int filesToReciveCnt_ = 0, unzipedFileNo_ = 0;
};

} // namespace ks
