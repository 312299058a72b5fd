// vddk-probe: connects to a server through the disk library, opens one
// disk, reads its first sector and shows what each call answered. It is a
// tool of its own for checking a library installation: it shares nothing
// with keldrake, keeps no log and links against the disk library alone.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vddk/vixDiskLib.h"

namespace {

// Does not follow the install directory: the library is told the
// directory of a standard installation whatever it finds on its own.
constexpr const char *kLibDir = "/usr/kpx/bin/keldrake/libs/";
constexpr uint32_t kVddkPort = 902;
constexpr size_t kSectorSize = 512;
constexpr size_t kKeyBufferSize = 1024;

char *arg_server = nullptr;    // --server: server address
char *arg_vmxspec = nullptr;   // --vmxspec: VM specification, handed on unchanged
char *arg_username = nullptr;  // --username
char *arg_password = nullptr;  // --password, plain text
char *arg_vmxpath = nullptr;   // --vmxpath: datastore path of the disk
int32_t arg_writemode = 0;     // --writemode: set to 1 by getopt_long itself

const struct option longOptions[] = {
    {"server", required_argument, nullptr, 's'},
    {"vmxspec", required_argument, nullptr, 'v'},
    {"username", required_argument, nullptr, 'u'},
    {"password", required_argument, nullptr, 'p'},
    {"vmxpath", required_argument, nullptr, 'P'},
    {"writemode", no_argument, &arg_writemode, 1},
    {nullptr, 0, nullptr, 0},
};

// One letter per table entry, then ":" for a required and "::" for an
// optional argument. --writemode adds the character 1, which no user types.
char *build_short_options() {
  size_t n = 0;
  for (const option *o = longOptions; o->name; o++) n += 1 + static_cast<size_t>(o->has_arg);
  char *s = static_cast<char *>(malloc(n + 1));
  if (!s) return nullptr;
  char *p = s;
  for (const option *o = longOptions; o->name; o++) {
    *p++ = static_cast<char>(o->val);
    if (o->has_arg == required_argument) *p++ = ':';
    if (o->has_arg == optional_argument) {
      *p++ = ':';
      *p++ = ':';
    }
  }
  *p = '\0';
  return s;
}

// Replaces *VAR by a copy of TEXT. -1 when the copy cannot be made.
int take_copy(char **var, const char *text) {
  char *copy = strdup(text);
  if (!copy) return -1;
  free(*var);
  *var = copy;
  return 0;
}

char **variable_of(int c) {
  switch (c) {
    case 's': return &arg_server;
    case 'v': return &arg_vmxspec;
    case 'u': return &arg_username;
    case 'p': return &arg_password;
    case 'P': return &arg_vmxpath;
    default: return nullptr;
  }
}

// The result as printed: the 64-bit value's low 32 bits, signed.
int shown(VixError err) {
  return static_cast<int32_t>(static_cast<uint32_t>(err & 0xFFFFFFFFu));
}

void printUsage() {
  fputs("usage:\n"
        " --server 192.0.2.10\n"
        " --username root\n"
        " --password examplepw1\n"
        " --vmxspec moref=1072\n"
        " --vmxpath \"[Datastore2] CentOS/CentOS.vmdk\"\n",
        stderr);
}

int parseArguments(int argc, char **argv) {
  char *shortOptions = build_short_options();
  if (!shortOptions) {
    fputs("out of memory", stderr);
    return -1;
  }
  bool error = false;
  int c;
  while ((c = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1) {
    if (c == 0) continue;  // --writemode, stored by the parser
    char **var = variable_of(c);
    if (!var) {
      fputs("unknown option\n", stderr);
      error = true;
      continue;
    }
    if (take_copy(var, optarg) != 0) {
      fputs("out of memory", stderr);
      free(shortOptions);
      return -1;
    }
    // The copy is all we need: other users must not read the password
    // from the process list while the tool runs.
    if (c == 'p') memset(optarg, 'x', strlen(optarg));
  }
  free(shortOptions);

  const struct {
    const char *value;
    const char *message;
  } checks[] = {
      {arg_server, "you must provide a server address\n"},
      {arg_password, "you must provide a password\n"},
      {arg_username, "you must provide a username\n"},
      {arg_vmxpath, "you must provide a vmxpath (i.e. \"[Storage1] DemoCent/DemoCent.vmdk\"\n"},
      {arg_vmxspec, "you must provide a vmxspec (i.e. \"moref=32\")\n"},
  };
  for (const auto &check : checks) {
    if (check.value) continue;
    fputs(check.message, stderr);
    error = true;
  }
  if (error) {
    printUsage();
    return -1;
  }
  return 0;
}

// Eight bytes a line, each as lowercase hex in a field of two.
void dump_sector(const uint8_t *sector) {
  for (size_t i = 0; i < kSectorSize; i += 8) {
    const uint8_t *b = sector + i;
    printf("%2x %2x %2x %2x %2x %2x %2x %2x\n", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  }
}

// The printed results are all the run gives its caller: a run whose output
// was lost (a full disk, a closed pipe) must not pass for a good one.
int finish_output(int status) {
  if (fflush(stdout) == 0 && !ferror(stdout)) return status;
  const int err = errno;
  fprintf(stderr, "vddk-probe: the results could not be written to standard output: %s\n",
          strerror(err));
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (parseArguments(argc, argv) != 0) {
    fputs("invalid arguments\n", stderr);
    return 1;
  }
  const uint32_t flags = arg_writemode == 0 ? VIXDISKLIB_FLAG_OPEN_READ_ONLY : 0;

  VixDiskLibConnectParams params;
  memset(&params, 0, sizeof params);
  params.vmxSpec = arg_vmxspec;
  params.serverName = arg_server;
  params.credType = VIXDISKLIB_CRED_UID;
  params.creds.uid.userName = arg_username;
  params.creds.uid.password = arg_password;
  params.port = kVddkPort;

  // Whatever goes wrong here shows in the connect that follows.
  VixDiskLib_Init(VIXDISKLIB_VERSION_MAJOR, VIXDISKLIB_VERSION_MINOR, nullptr, nullptr, nullptr,
                  kLibDir);

  // Stays null after a failed connect, so the open below reports that.
  VixDiskLibConnection connection = nullptr;
  VixError err = VixDiskLib_Connect(&params, &connection);
  printf("connect error: %d\n", shown(err));

  VixDiskLibHandle handle = nullptr;
  err = VixDiskLib_Open(connection, arg_vmxpath, flags, &handle);
  printf("open error: %d\n", shown(err));
  // The run ends here without a disconnect or a shut-down of the library.
  if (err != VIX_OK) exit(finish_output(1));

  // Zeroed, so that a failed read or key query shows nothing left over.
  uint8_t sector[kSectorSize] = {};
  err = VixDiskLib_Read(handle, 0, 1, sector);
  printf("read error: %d\n", shown(err));
  dump_sector(sector);

  char keys[kKeyBufferSize] = {};
  err = VixDiskLib_GetMetadataKeys(handle, keys, sizeof keys, nullptr);
  printf("getmetadatakeys error: %d\n", shown(err));
  // The first key only; a library that filled the buffer without a zero
  // byte must not make this read past it.
  printf("%.*s\n", static_cast<int>(strnlen(keys, sizeof keys)), keys);

  VixDiskLib_Close(handle);
  VixDiskLib_Disconnect(connection);
  VixDiskLib_Exit();
  return finish_output(0);
}
