/* Calls every export of libkssetup.so from C through dlsym, the way a setup
 * program does: with null pointers and very long texts, with and without the
 * setup lock held.
 *   kstest_setup_caller LIBRARY WORKDIR noguard
 *   kstest_setup_caller LIBRARY WORKDIR guard LOCKFILE
 * Exit status 0 when every check held; the failed checks are printed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Short name for the C text type that the exports take and return. */
typedef const char* S;
static void* lib;
static int failures;

/* Looks up an export by name. A missing export prints its name and ends the process with status 3,
   kept apart from status 2 for setup trouble and 1 for failed checks. */
static void* sym(const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    printf("missing export %s\n", name);
    exit(3);
  }
  return p;
}
/* Prints the label and counts the failure without stopping, so one run reports every broken check.
   The do/while(0) makes the macro act as a single statement. */
#define CHECK(cond, what)                                                                                              \
  do {                                                                                                                 \
    if (!(cond)) {                                                                                                     \
      printf("failed: %s\n", what);                                                                                    \
      ++failures;                                                                                                      \
    }                                                                                                                  \
  } while (0)

static S (*lastError)(void);
/* Assumes kssetup_last_error never returns null; a non-empty text means the call before it left a
   message. */
static int hasError(void) { return lastError()[0] != 0; }

int main(int argc, char** argv) {
  /* The work folder becomes the current directory, so relative paths such as "db" and
     "Kestrin.ini" below resolve inside it. */
  if (argc < 4 || chdir(argv[2]) != 0) return 2;
  int guard = strcmp(argv[3], "guard") == 0;
  if (guard) {
    int fd = argc > 4 ? open(argv[4], O_RDWR | O_CREAT, 0644) : -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    /* A zeroed flock with F_WRLCK locks the whole file. F_OFD_SETLK fails rather than waits if
       another holder has the lock. fd is never closed, so the lock lasts as long as the process. */
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      printf("cannot take the lock %s\n", argc > 4 ? argv[4] : "");
      return 2;
    }
  }
  /* RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text. */
  lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    printf("%s\n", dlerror());
    return 2;
  }
  /* No name beyond the exports may leak out of the library. */
  CHECK(dlsym(lib, "_ZN2ks8setup9SealTextERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt5arrayIhLm32EE") == NULL,
        "internal names are hidden");
  lastError = (S(*)(void))sym("kssetup_last_error");

  /* 100000 'a' characters plus a terminator, passed to each text parameter as an oversize input. */
  size_t longSize = 100000;
  char* longText = malloc(longSize + 1);
  memset(longText, 'a', longSize);
  longText[longSize] = 0;

  uint8_t (*b1)(S) = (uint8_t(*)(S))sym("kssetup_1");
  uint8_t (*b2)(S, S, S, S, S, int32_t, int32_t) = (uint8_t(*)(S, S, S, S, S, int32_t, int32_t))sym("kssetup_2");
  void (*v4)(S) = (void (*)(S))sym("kssetup_4");
  S (*t5)(void) = (S(*)(void))sym("kssetup_5");
  void (*v6)(S) = (void (*)(S))sym("kssetup_6");
  void (*v7)(void) = (void (*)(void))sym("kssetup_7");
  S (*t19)(void) = (S(*)(void))sym("kssetup_19");
  void (*v20)(S) = (void (*)(S))sym("kssetup_20");
  void (*v21)(void) = (void (*)(void))sym("kssetup_21");
  S (*t25)(void) = (S(*)(void))sym("kssetup_25");
  void (*v26)(S) = (void (*)(S))sym("kssetup_26");
  void (*v27)(void) = (void (*)(void))sym("kssetup_27");
  uint8_t (*b9)(S, S, S, S, S) = (uint8_t(*)(S, S, S, S, S))sym("kssetup_9");
  S (*t10)(S) = (S(*)(S))sym("kssetup_10");
  uint8_t (*b11)(S, S, S) = (uint8_t(*)(S, S, S))sym("kssetup_11");
  uint8_t (*b13)(S) = (uint8_t(*)(S))sym("kssetup_13");
  int32_t (*i14)(void) = (int32_t(*)(void))sym("kssetup_14");
  int32_t (*i15)(void) = (int32_t(*)(void))sym("kssetup_15");
  uint8_t (*b16)(S, S) = (uint8_t(*)(S, S))sym("kssetup_16");
  uint8_t (*b17)(void) = (uint8_t(*)(void))sym("kssetup_17");
  S (*t23)(void) = (S(*)(void))sym("kssetup_23");
  int32_t (*i28)(S, int32_t, int32_t) = (int32_t(*)(S, int32_t, int32_t))sym("kssetup_28");
  uint8_t (*b29)(S) = (uint8_t(*)(S))sym("kssetup_29");
  S (*t30)(S) = (S(*)(S))sym("kssetup_30");
  S (*t31)(S) = (S(*)(S))sym("kssetup_31");
  void (*v38)(S, S, S, S) = (void (*)(S, S, S, S))sym("kssetup_38");
  void (*v39)(S) = (void (*)(S))sym("kssetup_39");
  int32_t (*i40)(void) = (int32_t(*)(void))sym("kssetup_40");
  S (*t41)(int32_t) = (S(*)(int32_t))sym("kssetup_41");

  /* Without the lock, every export must return its failure value (0 or an empty text) and leave a
     message, and the run stops at the end of this block. */
  if (!guard) {
    /* Every export: its failure value and the message. */
    CHECK(b1("sh") == 0 && hasError(), "1 fails");
    /* The lock message must contain this fixed tag. */
    CHECK(strstr(lastError(), "A24AC793") != NULL, "the message names the lock");
    CHECK(b2("a@b.pl", "a", "s", "b", NULL, 1, 0) == 0 && hasError(), "2 fails");
    v4("/tmp");
    CHECK(hasError(), "4 fails");
    CHECK(t5()[0] == 0 && hasError(), "5 fails");
    v6("/tmp");
    CHECK(hasError(), "6 fails");
    v7();
    CHECK(hasError(), "7 fails");
    CHECK(t19()[0] == 0 && hasError(), "19 fails");
    v20("/tmp");
    CHECK(hasError(), "20 fails");
    v21();
    CHECK(hasError(), "21 fails");
    CHECK(t25()[0] == 0 && hasError(), "25 fails");
    v26("/tmp");
    CHECK(hasError(), "26 fails");
    v27();
    CHECK(hasError(), "27 fails");
    CHECK(b9("db", "a", "b", "c", "d") == 0 && hasError(), "9 fails");
    /* The failed call must not have created users.dat in the work folder. */
    CHECK(access("db/users.dat", F_OK) != 0, "9 wrote nothing");
    CHECK(t10("db")[0] == 0 && hasError(), "10 fails");
    CHECK(b11("db", "a", "b") == 0 && hasError(), "11 fails");
    CHECK(b13("db") == 0 && hasError(), "13 fails");
    CHECK(i14() == 0 && hasError(), "14 fails");
    CHECK(i15() == 0 && hasError(), "15 fails");
    CHECK(b16("/a", "/b") == 0 && hasError(), "16 fails");
    CHECK(b17() == 0 && hasError(), "17 fails");
    CHECK(t23()[0] == 0 && hasError(), "23 fails");
    CHECK(i28("127.0.0.1", 1, 100) == 0 && hasError(), "28 fails");
    CHECK(b29("db") == 0 && hasError(), "29 fails");
    CHECK(t30("x")[0] == 0 && hasError(), "30 fails");
    CHECK(t31("x")[0] == 0 && hasError(), "31 fails");
    v38("p", "1", "u", "w");
    CHECK(hasError(), "38 fails");
    v39(".");
    CHECK(hasError(), "39 fails");
    /* The failed 39 must not have created the ini file. */
    CHECK(access("Kestrin.ini", F_OK) != 0, "39 wrote nothing");
    CHECK(i40() == 0 && hasError(), "40 fails");
    CHECK(t41(1)[0] == 0 && hasError(), "41 fails");
    return failures ? 1 : 0;
  }

  /* Null pointers count as empty texts; nothing crashes. */
  CHECK(b1(NULL) == 0 && !hasError(), "1(null) is false");
  CHECK(b1(longText) == 0, "1(long) is false");
  CHECK(b2(NULL, NULL, NULL, NULL, NULL, 0, 0) == 0, "2(null) is false");
  CHECK(b2(longText, longText, longText, longText, longText, 1, 7) == 0, "2(long) is false");
  /* 23 is left out here: with no settings in this root it would query the real network. */
  CHECK(i28(NULL, 0, 0) == 0 && !hasError(), "28(null) is 0");
  CHECK(i28(longText, 8383, 100) == 0 && !hasError(), "28(long) is 0");
  v4(NULL);
  CHECK(!hasError(), "4 does nothing");
  v6(NULL);
  /* 6 with null is expected to act like an empty text, so 5 returns empty. */
  CHECK(strcmp(t5(), "") == 0, "5 after 6(null)");
  v6("/srv/k\xB3");
  /* The non-ASCII byte must come back unchanged, with a trailing slash added. */
  CHECK(strcmp(t5(), "/srv/k\xB3/") == 0, "5 after 6: Windows-1250 in and out");
  v20(longText);
  /* The result must be longSize + 1 = 100001 characters: nothing cuts the long text, and one
     character is appended. */
  CHECK(strlen(t19()) == longSize + 1, "19 after 20(long)");
  v26("/x/");
  /* A path that already ends in a slash must come back without a second one. */
  CHECK(strcmp(t25(), "/x/") == 0, "25 after 26");
  v7();
  v21();
  v27();
  CHECK(t5()[0] == 0 && t19()[0] == 0 && t25()[0] == 0, "7, 21, 27 delete");
  CHECK(b9(NULL, NULL, NULL, NULL, NULL) == 0 && hasError(), "9(null) fails with a message");
  /* Creates db/users.dat with a parent name padded by spaces; 10 below must return it trimmed to
     "Tata". */
  CHECK(b9("db", " Tata ", "\xAF\xD3\xA3W", "Ala", NULL) == 1 && !hasError(), "9 creates users.dat");
  CHECK(b9(longText, longText, longText, longText, longText) == 0 && hasError(), "9(long) fails");
  CHECK(strcmp(t10("db"), "Tata") == 0, "10 gives the parent");
  CHECK(t10(NULL)[0] == 0 && hasError(), "10(null) fails");
  CHECK(t10(longText)[0] == 0 && hasError(), "10(long) fails");
  CHECK(b29(longText) == 0 && hasError(), "29(long) fails");
  CHECK(b13(longText) == 0, "13(long) is false");
  CHECK(b11("db", "Tata", "\xBF\xF3\xB3w") == 1, "11 right");
  /* The first call and this one pass different byte forms of the text; both must be accepted. */
  CHECK(b11("db", "Tata", "\xAF\xD3\xA3W") == 1, "11 mixed case");
  CHECK(b11(NULL, NULL, NULL) == 0 && !hasError(), "11(null) is false, no failure");
  CHECK(b11("db", longText, longText) == 0, "11(long) is false");
  CHECK(b13(NULL) == 0, "13(null) is false");
  CHECK(b16(NULL, NULL) == 0 && !hasError(), "16(null) writes no path");
  CHECK(b16(longText, "/b") == 0, "16(long) leaves the first path out");
  /* With a null second path, 16 still returns 1 for a short first path; 608 shows a long first
     path gives 0. */
  CHECK(b16("/a", NULL) == 1, "16 writes the first path");
  CHECK(b17() == 0 && !hasError(), "17 is false");
  CHECK(i14() == 0 && !hasError(), "14 with no service");
  CHECK(i15() == 0 && !hasError(), "15 with no service");
  /* This must succeed on the users.dat that 9 created above. */
  CHECK(b29("db") == 1 && !hasError(), "29 on a current file");
  CHECK(b29(NULL) == 0 && hasError(), "29(null) fails");
  {
    char sealed[400000];
    /* 30's result is copied into the buffer so the text stays fixed while 31 and the next 30 call
       run. 400000 bytes exceeds the 200056 characters expected below. */
    snprintf(sealed, sizeof sealed, "%s", t30(longText));
    /* 2 * (12 + 100000 + 16) = 200056 characters. */
    CHECK(strlen(sealed) == 2 * (12 + longSize + 16), "30(long)");
    CHECK(strcmp(t31(sealed), longText) == 0, "31 opens 30's long text");
    snprintf(sealed, sizeof sealed, "%s", t30("Za\xBF\xF3\xB3\xE6"));
    CHECK(strcmp(t31(sealed), "Za\xBF\xF3\xB3\xE6") == 0, "31 opens 30's Polish text");
    /* Sealing the empty text must give a non-empty result that opens back to empty. */
    CHECK(t30(NULL)[0] != 0 && t31(t30(NULL))[0] == 0 && !hasError(), "30/31 of the empty text");
    CHECK(t31(longText)[0] == 0 && hasError(), "31(long junk) fails");
    CHECK(t31(NULL)[0] == 0 && hasError(), "31(null) fails");
  }
  v38(NULL, NULL, NULL, NULL);
  v39(".");
  /* Null values from 38 leave 39 nothing to write. */
  CHECK(access("Kestrin.ini", F_OK) != 0 && !hasError(), "39 without values writes nothing");
  /* The long values set here stay in place through the failed 39 calls below, and the final
     39(".") writes them. */
  v38(longText, longText, longText, longText);
  v39(NULL);
  CHECK(!hasError(), "39(null) does nothing");
  v39(longText);
  CHECK(hasError(), "39(long) fails");
  v39(".");
  CHECK(access("Kestrin.ini", F_OK) == 0 && !hasError(), "39 writes Kestrin.ini");
  CHECK(i40() == 0 && !hasError(), "40 finds nothing here");
  CHECK(strcmp(t41(260), "Windows Steady State") == 0, "41(260)");
  /* Both codes are expected to give the same name. */
  CHECK(strcmp(t41(-252), "Windows Steady State") == 0, "41(-252)");
  CHECK(t41(5)[0] == 0 && !hasError(), "41(5) is empty");
  free(longText);
  dlclose(lib);
  return failures ? 1 : 0;
}
