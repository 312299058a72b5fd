#include "jobs/process_frame.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs/arg_log.h"
#include "jobs/cmdline.h"
#include "script/globals.h"
#include "jobs/operations.h"
#include "misc/misc.h"

namespace {

void set_disposition(int signo, void (*handler)(int), const char *failure) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(signo, &sa, nullptr) != 0) log_error("%s", failure);
}

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

void sigterm_handler(int) {
  // Written as an assignment: increments of a volatile are deprecated.
  terminate = terminate + 1;
}

void set_signals(void) {
  set_disposition(SIGHUP, SIG_IGN, "Couldn't set SIGHUP handler.");
  set_disposition(SIGUSR1, SIG_IGN, "Couldn't set SIGUSR1 handler.");
  set_disposition(SIGUSR2, SIG_IGN, "Couldn't set SIGUSR2 handler.");
  set_disposition(SIGPIPE, SIG_IGN, "Couldn't set SIGPIPE handler.");
  // Like SIGPIPE: a file-size limit on the stream's file must fail the
  // write (EFBIG) and run the failure path, not kill the job mid-stream.
  set_disposition(SIGXFSZ, SIG_IGN, "Couldn't set SIGXFSZ handler.");
  set_disposition(SIGTERM, sigterm_handler, "Couldn't set SIGTERM handler.");
  // A caller's settings survive exec: with SIGCHLD ignored no script could
  // be waited for, and a blocked SIGTERM could not stop the run.
  set_disposition(SIGCHLD, SIG_DFL, "Couldn't set SIGCHLD handler.");
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  if (sigprocmask(SIG_UNBLOCK, &wanted, nullptr) != 0)
    log_error("Couldn't unblock SIGTERM and SIGCHLD.");
}

void version_info(void) {
  printf("keldrake compiled %s %s (CC %s)\n", __DATE__, __TIME__, __VERSION__);
}

int go(void) {
  if (arg_kpxcmd) {
    init_logging("keldrake_mgmt", log_rotation);
    return go_management(arg_kpxcmd->c_str(), arg_uuid ? arg_uuid->c_str() : nullptr);
  }
  if (arg_disklist) {
    init_logging("keldrake_disk", log_rotation);
    return go_disklist();
  }
  if (arg_backup) {
    init_logging("keldrake_backup", log_rotation);
    return go_backup();
  }
  if (arg_restore) {
    init_logging("keldrake_restore", log_rotation);
    return go_restore();
  }
  if (arg_sbx) {
    const char *operation = arg_operation ? arg_operation->c_str() : nullptr;
    // Power-state queries change nothing and come often: they stay in the
    // start-up log instead of filling the sbx log.
    if (operation &&
        (strcmp(operation, "ispoweredon") == 0 || strcmp(operation, "ispoweredoff") == 0))
      log_debug("Not initializing logging for %s operation\n", operation);
    else
      init_logging("keldrake_sbx", log_rotation);
    return go_sbx(operation);
  }
  if (arg_container_type) {
    init_logging("keldrake_container_vms", log_rotation);
    return get_container_vms();
  }
  return 0;
}

int keldrake_main(int argc, char **argv) {
  // Before anything opens a file: a log that took number 1 (or the --fd
  // number) would receive the backup stream.
  char *std_message = settle_standard_fds();
  if (argc > 0 && argv[0]) progName = base_name(argv[0]);
  // Logged only once the log is open.
  char *fd_message = cleanup_stray_fds_up_to(512);
  set_signals();
  exe_directory(&keldrake_dir);
  init_logging("keldrake", log_rotation);
  oxml_log_errors();
  enable_crash_handler(SIGSEGV);
  log_debug("%s", "keldrake starting up.");
  log_arguments(argc, argv);
  log_debug("exe_directory set to %s", keldrake_dir.c_str());
  for (char *message : {std_message, fd_message}) {
    if (message) log_info("%s", message);
    free(message);
  }
  if (parseArguments(argc, argv) != 0) return 1;
  atexit(close_logging);
  int rc = go();
  log_rusage();
  free_arguments();
  return rc;
}
