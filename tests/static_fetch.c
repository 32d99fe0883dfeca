/* A program the in-process filter never sees: linked statically, with its
 * socket calls made as raw system calls.
 *
 *   kstest_static_fetch http|tls ADDRESS PORT HOST [PATH]
 *
 * http: sends a GET of PATH for HOST; tls: sends a TLS ClientHello naming HOST.
 * Prints what comes back. Exit status: 0 something came back, 7 the connection
 * was refused, 56 it was reset or closed with nothing, 2 bad arguments. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static size_t hello(unsigned char* b, const char* host) {
  size_t n = strlen(host), i = 0;
  size_t ext = 9 + n, hs = 2 + 32 + 1 + 4 + 2 + 2 + ext;
  b[i++] = 0x16, b[i++] = 3, b[i++] = 1;
  b[i++] = (unsigned char)((hs + 4) >> 8), b[i++] = (unsigned char)(hs + 4);
  b[i++] = 1, b[i++] = 0, b[i++] = (unsigned char)(hs >> 8), b[i++] = (unsigned char)hs;
  b[i++] = 3, b[i++] = 3;
  for (int k = 0; k < 32; ++k) b[i++] = (unsigned char)(k * 7);
  b[i++] = 0;                                    /* session id */
  b[i++] = 0, b[i++] = 2, b[i++] = 0x13, b[i++] = 0x01; /* one cipher suite */
  b[i++] = 1, b[i++] = 0;                        /* no compression */
  b[i++] = (unsigned char)(ext >> 8), b[i++] = (unsigned char)ext;
  b[i++] = 0, b[i++] = 0;                        /* server_name */
  b[i++] = (unsigned char)((n + 5) >> 8), b[i++] = (unsigned char)(n + 5);
  b[i++] = (unsigned char)((n + 3) >> 8), b[i++] = (unsigned char)(n + 3);
  b[i++] = 0, b[i++] = (unsigned char)(n >> 8), b[i++] = (unsigned char)n;
  memcpy(b + i, host, n);
  return i + n;
}

int main(int argc, char** argv) {
  if (argc < 5 || (strcmp(argv[1], "http") && strcmp(argv[1], "tls"))) return 2;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)atoi(argv[3]));
  if (inet_pton(AF_INET, argv[2], &sa.sin_addr) != 1) return 2;
  long fd = syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 2;
  if (syscall(SYS_connect, fd, &sa, sizeof sa) != 0) return errno == ECONNREFUSED ? 7 : 56;
  unsigned char out[1024];
  size_t len;
  if (!strcmp(argv[1], "http"))
    len = (size_t)snprintf((char*)out, sizeof out, "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n", argc > 5 ? argv[5] : "/",
                           argv[4]);
  else
    len = hello(out, argv[4]);
  if (syscall(SYS_write, fd, out, len) != (long)len) return 56;
  char in[4096];
  long got, total = 0;
  while ((got = syscall(SYS_read, fd, in, sizeof in)) > 0) {
    fwrite(in, 1, (size_t)got, stdout);
    total += got;
  }
  syscall(SYS_close, fd);
  return total > 0 ? 0 : 56;
}
