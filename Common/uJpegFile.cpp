#include "Common/uJpegFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace ks {

namespace {
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};
void OnJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
} // namespace

bool WriteRgbJpeg(const uint8_t* rgb, int width, int height, size_t stride, const std::string& file, mode_t mode,
                  std::string* error) {
  if (!rgb || width < 1 || height < 1) {
    if (error) *error = "empty picture";
    return false;
  }
  const std::string part = file + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    if (error) *error = "cannot write " + part + ": " + std::strerror(errno);
    return false;
  }
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    ::unlink(part.c_str());
    if (error) *error = "cannot write " + part;
    return false;
  }
  jpeg_compress_struct c{};
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::fclose(out);
    ::unlink(part.c_str());
    if (error) *error = std::string("JPEG: ") + err.message;
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0 || !written || ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    if (error) *error = "cannot write " + file + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace ks
