/* A minimal filter engine for the service's tests. Built twice: complete, and
   without entry 8 (KSTEST_WITHOUT_8) to stand for an incomplete library. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT uint8_t ksengine_1(const uint8_t* data, int32_t len, char* url, char* host, char* path, char* rest,
                          uint8_t* mark) {
  (void)data; (void)len;
  /* Every output buffer is set to an empty string and the mark to zero, so a caller reading them
     after this call always sees nothing parsed. */
  url[0] = host[0] = path[0] = rest[0] = 0;
  *mark = 0;
  return 0;
}
EXPORT void ksengine_2(void) {}
EXPORT void ksengine_3(const char* text, uint8_t* key20) {
  memset(key20, 0, 20);
  /* The text is folded into the 20-byte key by XOR at index i mod 20; for a 25-character text,
     characters 21 to 25 fold back onto bytes 0 to 4. */
  for (size_t i = 0; text[i]; ++i) key20[i % 20] ^= (uint8_t)text[i];
}
EXPORT void ksengine_4(const char* word, uint8_t b65, uint8_t b66) { (void)word; (void)b65; (void)b66; }
EXPORT void ksengine_5(void) {}
EXPORT void ksengine_6(void) {}
#ifndef KSTEST_WITHOUT_8
EXPORT uint8_t ksengine_8(const uint8_t* text, int32_t len, uint8_t* state, uint8_t* categories) {
  (void)text; (void)len; (void)state; (void)categories;
  return 0;
}
#endif
EXPORT int32_t ksengine_11(uint32_t pid, uint8_t* interactive, char* account, char* domain) {
  (void)pid;
  *interactive = 0;
  /* This call always reports success with fixed names; the account and domain buffers must hold at
     least 5 and 10 bytes for these texts and their terminators. */
  strcpy(account, "test");
  strcpy(domain, "localhost");
  return 1;
}
EXPORT void ksengine_12(void) {}
