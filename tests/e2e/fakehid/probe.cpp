// Lists the HID devices, then starts itself as "probe child", which lists them too, opens
// the first one, waits for an input report and answers it with an output report.
#include <hidapi.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

extern char** environ;

static void List(const char* who) {
  hid_device_info* devs = hid_enumerate(0, 0);
  for (hid_device_info* d = devs; d; d = d->next) {
    std::printf("%s device %s %04x:%04x %ls\n", who, d->path, d->vendor_id, d->product_id,
                d->serial_number);
  }
  hid_free_enumeration(devs);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  hid_init();
  bool child = argc > 1 && std::strcmp(argv[1], "child") == 0;
  if (!child) {
    List("parent");
    char* args[] = {argv[0], const_cast<char*>("child"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, args, environ) != 0) return 2;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  }
  List("child");
  hid_device_info* devs = hid_enumerate(0, 0);
  if (!devs) return 4;
  hid_device* h = hid_open_path(devs->path);
  hid_free_enumeration(devs);
  if (!h) return 5;
  unsigned char buf[512];
  int n = hid_read_timeout(h, buf, sizeof buf, 10000);
  std::printf("child input");
  for (int i = 0; i < n; ++i) std::printf(" %02x", buf[i]);
  std::printf("\n");
  std::fflush(stdout);
  const unsigned char answer[] = {0, 0x42, static_cast<unsigned char>(n)};
  int w = hid_write(h, answer, sizeof answer);
  hid_close(h);
  return n > 0 && w == 3 ? 0 : 6;
}
