// The filter engine library's entries, as the service and the console call them.
// The library exports each entry "N" as the C symbol "ksengine_N".
#pragma once

#include "platform/DynLib.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ks {

inline constexpr const char* kEngineFileName = "libksengine.so";
inline constexpr const char* kEngineSymbolPrefix = "ksengine_";

extern "C" {
// "1": parse a request into URL (2048), host, path and rest (1024 each); result 0 not HTTP,
// 1 HTTP request, 2 FTP; *mark non-zero when the request is not complete yet.
typedef uint8_t (*TEngineParse)(const uint8_t* data, int32_t len, char* url, char* host, char* path, char* rest,
                                uint8_t* mark);
typedef void (*TEngineNoop)();                                          // "2", "12"
typedef void (*TEngineKey)(const char* text, uint8_t* key20);           // "3"
typedef void (*TEngineAddWord)(const char* word, uint8_t b65, uint8_t b66); // "4"
typedef void (*TEngineWordsDone)();                                     // "5"
typedef void (*TEngineClearWords)();                                    // "6"
// "8": classify text; *state carries across chunks of one connection; on a match the
// 256-byte vector holds a non-blank byte at each category found.
typedef uint8_t (*TEngineClassify)(const uint8_t* text, int32_t len, uint8_t* state, uint8_t* categories);
// "11": owner of a process; account and domain buffers of 1024 bytes.
typedef int32_t (*TEngineProcessOwner)(uint32_t pid, uint8_t* interactive, char* account, char* domain);
}

struct TEngineApi {
  TEngineParse Parse = nullptr;          // 1
  TEngineNoop Entry2 = nullptr;          // 2
  TEngineKey Key = nullptr;              // 3
  TEngineAddWord AddWord = nullptr;      // 4
  TEngineWordsDone WordsDone = nullptr;  // 5
  TEngineClearWords ClearWords = nullptr; // 6
  TEngineClassify Classify = nullptr;    // 8
  TEngineProcessOwner ProcessOwner = nullptr; // 11
  TEngineNoop Entry12 = nullptr;         // 12
};

// All nine entries, or nothing.
std::optional<TEngineApi> BindEngine(const DynLib& lib);
// Only entry 3 (what the console needs); nullptr when missing.
TEngineKey BindEngineKey(const DynLib& lib);

} // namespace ks
