// The update client's download and unpacking against floors measured in the
// same run: a script that fetches one 50 MB file beside `curl -o` of the same
// file from the same stand-in server, and unpacking beside a plain libzip loop.
//
//   bench_update [--json] [--rounds N]
#include "UpdateServer.h"
#include "bench/BenchUtil.h"
#include "update/bwHttpUpdate2.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The temporary stream is destroyed at the end of this statement, so the file is closed and
// complete before any later step reads it.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Each content is copied into a malloc'd buffer with the free flag set to 1, so libzip owns and
// frees it. libzip reads the sources only when zip_close writes the archive. The +1 keeps the
// allocation non-zero for an empty entry.
void makeZip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_file_add(z, name.c_str(), zip_source_buffer(z, copy, content.size(), 1), ZIP_FL_ENC_UTF_8);
  }
  // Nothing reaches the disk until here: zip_close writes the whole archive in one step.
  zip_close(z);
}

// The floor: every entry read with libzip and written with stdio, no checks.
void plainUnzip(const fs::path& zipPath, const fs::path& out) {
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  // One 64 KiB buffer is reused for every entry.
  std::vector<char> buf(1 << 16);
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    // Entry names can carry directories (for example "d7/f107.htm"), so the parent directory is
    // created before the output file is opened.
    fs::path target = out / name;
    fs::create_directories(target.parent_path());
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    FILE* o = std::fopen(target.c_str(), "wb");
    zip_int64_t r;
    while ((r = zip_fread(f, buf.data(), buf.size())) > 0) std::fwrite(buf.data(), 1, static_cast<size_t>(r), o);
    std::fclose(o);
    zip_fclose(f);
  }
  // zip_discard frees the read-only archive without writing anything back.
  zip_discard(z);
}

} // namespace

int main(int argc, char** argv) {
  const auto opt = ksbench::parseOptions(argc, argv, "bench_update", 3);
  const bool json = opt.json;
  const int rounds = opt.rounds;
  // The process id in the directory name keeps runs that happen at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("bench_update." + std::to_string(::getpid()));
  fs::create_directories(dir / "files");
  fs::create_directories(dir / "dl");

  // 1. One 50 MB file through the update script, and through curl.
  std::string big(50u << 20, '\0');
  // A fixed seed and a linear congruential step give the same 50 MB every run. Bits 16 and up of
  // each step become one byte.
  uint32_t x = 1;
  for (auto& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  writeFile(dir / "files" / "big.bin", big);
  big.clear();
  // The scenario maps the path /u to an update script that lists big.bin from the files directory.
  writeFile(dir / "scenario.json", R"({"update": {"/u": {"script": "BWHTTPSCR\nsourceurl {BASE}\nfile big.bin\n"}}})");
  double oursMs = 0, curlMs = 0;
  {
    // The server lives only in this block, so it is gone before the unpacking cases are timed.
    kstest::UpdateServer srv({"--scenario", (dir / "scenario.json").string(), "--files", (dir / "files").string()});
    if (srv.port() <= 0) {
      std::fprintf(stderr, "bench_update: the stand-in update server did not start\n");
      return 1;
    }
    // Each round deletes the previous download and uses a fresh updater, so every round fetches
    // the whole file.
    oursMs = ksbench::medianMs(rounds, [&] {
      fs::remove(dir / "dl" / "big.bin");
      ks::TBWHttpUpdate2 u;
      u.FilesToRecvDir = (dir / "dl").string();
      // Unpacking is off, so only the download is timed here.
      u.UnzipFiles = false;
      if (!u.RunUpdate(srv.base() + "u")) std::fprintf(stderr, "bench_update: run failed: %s\n", u.ErrorText().c_str());
    });
    // curl writes to a file of its own and fetches big.bin directly from the server's base URL,
    // without the script.
    std::string cmd = "curl -s -o '" + (dir / "curl.bin").string() + "' " + srv.base() + "big.bin";
    curlMs = ksbench::medianMs(rounds, [&] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_update: curl failed\n");
    });
  }

  // 2. Unpacking: a 1,000,000-record site list, and 10,000 small files.
  std::string list;
  for (int i = 0; i < 1000000; ++i) list += "www.strona" + std::to_string(i) + ".pl\r\n";
  makeZip(dir / "list.zip", {{"urls.txt", list}});
  std::vector<std::pair<std::string, std::string>> small;
  // The 10,000 files are spread over d0..d99. For example, i = 107 becomes "d7/f107.htm" holding
  // "<p>107</p>".
  for (int i = 0; i < 10000; ++i)
    small.emplace_back("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".htm", "<p>" + std::to_string(i) + "</p>");
  makeZip(dir / "small.zip", small);
  auto unzipOurs = [&](const char* zip) {
    return ksbench::medianMs(rounds, [&] {
      fs::remove_all(dir / "out");
      fs::create_directories(dir / "out");
      ks::TBWHttpUpdate2 u;
      u.UnzipDir = (dir / "out").string() + "/";
      // Warnings from Unzip are collected and dropped. Only the time and the boolean result
      // matter.
      std::vector<std::string> w;
      if (!u.Unzip((dir / zip).string(), w)) std::fprintf(stderr, "bench_update: unzip failed\n");
    });
  };
  auto unzipPlain = [&](const char* zip) {
    return ksbench::medianMs(rounds, [&] {
      fs::remove_all(dir / "out");
      fs::create_directories(dir / "out");
      plainUnzip(dir / zip, dir / "out");
    });
  };
  // Each archive is timed with the updater first and then with the plain libzip loop, each over
  // the same number of rounds.
  double listOurs = unzipOurs("list.zip"), listPlain = unzipPlain("list.zip");
  double smallOurs = unzipOurs("small.zip"), smallPlain = unzipPlain("small.zip");
  fs::remove_all(dir);

  // Each ratio is the floor's time over ours, so above 1 means ours is faster. For example, curl
  // at 400 ms and ours at 500 ms gives 0.80, below the 0.9 target.
  double dlRatio = curlMs / oursMs, listRatio = listPlain / listOurs, smallRatio = smallPlain / smallOurs;
  if (json) {
    std::printf("{\"download_ms\":%.1f,\"curl_ms\":%.1f,\"download_throughput_ratio\":%.3f,"
                "\"unzip_list_ms\":%.1f,\"plain_list_ms\":%.1f,\"unzip_list_ratio\":%.3f,"
                "\"unzip_small_ms\":%.1f,\"plain_small_ms\":%.1f,\"unzip_small_ratio\":%.3f}\n",
                oursMs, curlMs, dlRatio, listOurs, listPlain, listRatio, smallOurs, smallPlain, smallRatio);
  } else {
    std::printf("50 MB through the script: %.1f ms, curl -o: %.1f ms, throughput ratio %.2fx (target >= 0.9x)\n",
                oursMs, curlMs, dlRatio);
    std::printf("1,000,000-record list: unzip %.1f ms, plain libzip %.1f ms, ratio %.2fx (target >= 0.8x)\n", listOurs,
                listPlain, listRatio);
    std::printf("10,000 small files: unzip %.1f ms, plain libzip %.1f ms, ratio %.2fx (target >= 0.8x)\n", smallOurs,
                smallPlain, smallRatio);
  }
  return 0;
}
