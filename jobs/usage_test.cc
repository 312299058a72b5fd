/*
 * Pins the usage text byte for byte, then checks two properties apart from that text: the header
 * carries whatever progName holds, and no line exceeds 74 columns. Each test sets the global
 * progName before calling usage_text, and leaves it at the name the exact-text test expects.
 */
#include "jobs/cmdline.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "script/globals.h"

namespace {

// Byte for byte what callers have always parsed: option column, the
// descriptions from column 27, the one wrapped entry indented to column 26.
const char kUsage[] =
    "usage: keldrake [ options ]\n"
    " --kpxcmd <arg>         :  operation to perform <get_vm_info>\n"
    " --backup               :  perform a backup\n"
    " --changeids <arg>      :  change id of previous backup\n"
    " --datastore <arg>      :  datastore name (for restore)\n"
    " --fd <arg>             :  file descriptor for backup data output\n"
    " --help                 :  display this message\n"
    " --hostname <arg>       :  hostname of ESX server\n"
    " --jobid <arg>          :  id of job (for restore)\n"
    " --newname <arg>        :  name of VM created upon restore\n"
    " --server <arg>         :  address of ESX/vCenter server\n"
    " --password <arg>       :  password for ESX/vCenter server\n"
    "                          (base64-encoded)\n"
    " --restore              :  perform a restore\n"
    " --metadata <arg>       :  restore metadata of excluded disks\n"
    " --pool <arg>           :  resource pool to restore to (optional)\n"
    " --restoredata          :  restore disk data to a VM\n"
    " --username <arg>       :  username for ESX/vCenter server\n"
    " --UUID <arg>           :  UUID of VM to back up\n"
    " --exclude <arg>        :  Keys of disks to exclude from the VM\n"
    " --version              :  display keldrake version\n"
    " --hardware_hash <arg>  :  hardware hash\n"
    " --appaware <arg>       :  app aware flag\n"
    " --GOSusername <arg>    :  gos username\n"
    " --GOSpassword <arg>    :  gos password\n"
    " --disklist             :  get the list of disks for a VM\n"
    " --istemplate <arg>     :  template backup flag\n"
    " --astemplate <arg>     :  template restore flag\n"
    " --sbx                  :  SBX related operations\n"
    " --createvm <arg>       :  Create a VM for SBX\n"
    " --operation <arg>      :  Operation to perform for SBX\n"
    " --numcpu <arg>         :  Number of CPUs\n"
    " --memory <arg>         :  Memory (RAM) in MB\n"
    " --disksize <arg>       :  Colon separated disk sizes in GB\n"
    " --floppy <arg>         :  floppy location/name\n"
    " --switchname <arg>     :  switch/network name\n"
    " --efi <arg>            :  efi flag\n"
    " --location <arg>       :  location of floppy\n"
    " --os <arg>             :  operating system name\n"
    " --cpu <arg>            :  cpu type\n"
    " --containertype <arg>  :  type of container to retrieve info for\n"
    " --containername <arg>  :  name of container\n"
    " --bootdisknumber <arg> :  boot disk number (for SBX)\n";

TEST(UsageTest, TextIsExactlyTheKnownUsage) {
  // usage_text reads the global progName at each call, so the name must be set before the call for
  // the header to match.
  progName = "keldrake";
  // The password entry shows the wrapping: its lead-in is 27 characters, leaving 74 - 27 = 47
  // columns, and its description is 48 long, so it breaks at the last blank within those 47 and
  // continues under a 26-space indent.
  EXPECT_EQ(usage_text(), kUsage);
}

TEST(UsageTest, HeaderNamesTheProgramAsStarted) {
  progName = "kdk-copy";
  std::string text = usage_text();
  // Restored right after the call, before any check, so later tests see the usual name whatever
  // these checks find.
  progName = "keldrake";
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "usage: kdk-copy [ options ]\n");
  // 28 is the length of the expected header line, 7 + 8 + 12 + 1 characters, so the rest of the
  // text must be the same whichever name the header carries.
  EXPECT_EQ(text.substr(text.find('\n') + 1), std::string(kUsage).substr(28));
}

TEST(UsageTest, NoLineIsWiderThanSeventyFourColumns) {
  std::istringstream in(usage_text());
  // getline drops the newline, so each size is the visible width; the failing line is printed with
  // the failure.
  std::string line;
  while (std::getline(in, line)) EXPECT_LE(line.size(), 74u) << line;
}

}  // namespace
