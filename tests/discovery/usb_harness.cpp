// Test harness: presents emulated USB devices to a command through umockdev.
//
// usage: usb_harness [--control DIR] [--device ITEMS]... -- COMMAND [ARGS...]
//
// ITEMS is a comma-separated list of key=value items:
//   bus=N port=N          sysfs name N-N (the port number libusb reports)
//   vid=0xVVVV pid=0xPPPP device descriptor ids
//   mfg=TEXT product=TEXT string descriptors; left out: no string at all
//   stall=1               every string request stalls
//   badconfig=1           the configuration descriptor can't be read
// Texts may not contain commas.
//
// --control DIR makes two named pipes, DIR/in and DIR/out, through which
// devices come and go while the command runs, the way a hot-plug does: one
// command a line on DIR/in, answered with one line on DIR/out ("ok", or
// "error: WHY") once the testbed has changed and its uevent was sent:
//   add ITEMS          a device as --device ITEMS (the testbed sends its
//                      uevent "add")
//   remove BUS-PORT    the device bus=BUS,port=PORT; uevent "remove"
//   uevent BUS-PORT ACTION  the uevent ACTION ("add", "change") of a
//                      present device sent again, as `udevadm trigger` does
//
// The command runs with libumockdev-preload.so.0 preloaded (after the
// libraries already in LD_PRELOAD, e.g. a sanitizer runtime), so that
// libusb finds the devices in the testbed.  libusb reads string descriptors
// with control URBs (USBDEVFS_SUBMITURB, then USBDEVFS_REAPURBNDELAY); the
// ioctl handler below answers them from the device's string table.
// The harness exits with the command's exit status.
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

struct UsbModel {
  int bus = 1;
  int port = 1;
  int devnum = 0;
  unsigned vid = 0;
  unsigned pid = 0;
  bool has_mfg = false;
  bool has_product = false;
  std::string mfg;
  std::string product;
  bool stall = false;
  bool bad_config = false;
  std::deque<gulong> reap_queue;  // client addresses of completed URBs
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr, "usb_harness: %s\nusage: usb_harness [--device ITEMS]... -- COMMAND [ARGS...]\n", why);
  std::exit(2);
}

UsbModel parse_device_items(const std::string &items) {
  UsbModel m;
  std::size_t start = 0;
  while (start <= items.size()) {
    std::size_t end = items.find(',', start);
    if (end == std::string::npos) end = items.size();
    std::string item = items.substr(start, end - start);
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) usage(("bad item: " + item).c_str());
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "bus")
      m.bus = std::atoi(value.c_str());
    else if (key == "port")
      m.port = std::atoi(value.c_str());
    else if (key == "vid")
      m.vid = std::strtoul(value.c_str(), nullptr, 16);
    else if (key == "pid")
      m.pid = std::strtoul(value.c_str(), nullptr, 16);
    else if (key == "mfg") {
      m.has_mfg = true;
      m.mfg = value;
    } else if (key == "product") {
      m.has_product = true;
      m.product = value;
    } else if (key == "stall")
      m.stall = value == "1";
    else if (key == "badconfig")
      m.bad_config = value == "1";
    else
      usage(("unknown key: " + key).c_str());
    start = end + 1;
  }
  return m;
}

std::vector<guint8> descriptors(const UsbModel &m) {
  std::vector<guint8> d = {18,
                           1,
                           0x00,
                           0x02,
                           0,
                           0,
                           0,
                           64,
                           static_cast<guint8>(m.vid & 0xff),
                           static_cast<guint8>(m.vid >> 8),
                           static_cast<guint8>(m.pid & 0xff),
                           static_cast<guint8>(m.pid >> 8),
                           0x00,
                           0x01,
                           static_cast<guint8>(m.has_mfg ? 1 : 0),
                           static_cast<guint8>(m.has_product ? 2 : 0),
                           0,
                           1};
  // One configuration with one vendor-specific interface and a bulk endpoint.
  std::vector<guint8> config = {9, 2,    25, 0, 1, 1, 0, 0xc0, 50, 9,    4,    0, 0,
                                1, 0xff, 0,  0, 0, 7, 5, 0x81, 2,  0x00, 0x02, 0};
  // A broken configuration: the interface descriptor's length is too short
  // to be one, so reading the configuration fails while the device itself
  // is still listed.
  if (m.bad_config) config[9] = 3;
  d.insert(d.end(), config.begin(), config.end());
  return d;
}

// The string descriptor `index` of the device, or false when there is none.
bool string_descriptor(const UsbModel &m, int index, std::vector<guint8> *out) {
  out->clear();
  if (index == 0) {
    *out = {4, 3, 0x09, 0x04};
    return true;
  }
  const std::string *text = nullptr;
  if (index == 1 && m.has_mfg) text = &m.mfg;
  if (index == 2 && m.has_product) text = &m.product;
  if (text == nullptr) return false;
  out->push_back(static_cast<guint8>(2 + 2 * text->size()));
  out->push_back(3);
  for (unsigned char c : *text) {
    out->push_back(c);
    out->push_back(0);
  }
  return true;
}

// Answers one control URB in place; returns the URB status.
int answer_control(const UsbModel &m, guint8 *buffer, int length, int *actual) {
  *actual = 0;
  if (length < 8) return -EINVAL;
  int request_type = buffer[0], request = buffer[1];
  int value = buffer[2] | (buffer[3] << 8);
  int want = buffer[6] | (buffer[7] << 8);
  if (request_type != 0x80 || request != 6 || (value >> 8) != 3 || m.stall) return -EPIPE;
  std::vector<guint8> desc;
  if (!string_descriptor(m, value & 0xff, &desc)) return -EPIPE;
  int n = static_cast<int>(desc.size());
  if (n > want) n = want;
  if (n > length - 8) n = length - 8;
  std::memcpy(buffer + 8, desc.data(), static_cast<std::size_t>(n));
  *actual = n;
  return 0;
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
  auto *m = static_cast<UsbModel *>(user);
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  // umockdev hands over the ioctl argument as the pointer value itself; the
  // records behind it are fetched with resolve and written back on complete.
  if (request == USBDEVFS_SUBMITURB) {
    GError *error = nullptr;
    UMockdevIoctlData *urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    auto *urb = urb_data != nullptr ? reinterpret_cast<usbdevfs_urb *>(urb_data->data) : nullptr;
    if (urb == nullptr || urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    UMockdevIoctlData *buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                         static_cast<gsize>(urb->buffer_length), &error);
    if (buf == nullptr) {
      std::fprintf(stderr, "usb_harness: %s\n", error != nullptr ? error->message : "resolve failed");
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    int actual = 0;
    urb->status = answer_control(*m, buf->data, urb->buffer_length, &actual);
    urb->actual_length = actual;  // the data stage only
    m->reap_queue.push_back(urb_data->client_addr);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    if (m->reap_queue.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    GError *error = nullptr;
    UMockdevIoctlData *out = umockdev_ioctl_data_resolve(arg, 0, sizeof(gulong), &error);
    if (out == nullptr) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    gulong addr = m->reap_queue.front();
    m->reap_queue.pop_front();
    std::memcpy(out->data, &addr, sizeof addr);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  if (request == USBDEVFS_DISCARDURB) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }
  umockdev_ioctl_client_complete(client, -1, ENOTTY);
  return TRUE;
}

struct Child {
  GMainLoop *loop;
  int status;
};

void on_child_exit(GPid, gint status, gpointer user) {
  auto *c = static_cast<Child *>(user);
  c->status = status;
  g_main_loop_quit(c->loop);
}

// The testbed with its devices, and what each device needs while it is there.
struct Bed {
  UMockdevTestbed *testbed = nullptr;
  int next_devnum[256] = {};
  struct Present {
    UsbModel *model;
    std::string syspath;
    std::string devname;
    UMockdevIoctlBase *handler;
  };
  std::map<std::string, Present> devices;  // by "BUS-PORT"
};

// Adds one device; false (with the reason in *why) when it can't be.
bool add_device(Bed *bed, UsbModel *m, std::string *why) {
  std::string sysname = std::to_string(m->bus) + "-" + std::to_string(m->port);
  if (bed->devices.count(sysname) != 0) {
    *why = sysname + " is already there";
    return false;
  }
  m->devnum = ++bed->next_devnum[m->bus & 0xff] + 1;  // device 1 of a bus is its root hub
  char devname[64];
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/%03d/%03d", m->bus, m->devnum);
  std::string busnum = std::to_string(m->bus), devnum = std::to_string(m->devnum);
  gchar *syspath = umockdev_testbed_add_device(bed->testbed, "usb", sysname.c_str(), nullptr, "busnum", busnum.c_str(),
                                               "devnum", devnum.c_str(), "bConfigurationValue", "1", "speed", "480",
                                               nullptr, "DEVNAME", devname, "DEVTYPE", "usb_device", "BUSNUM",
                                               busnum.c_str(), "DEVNUM", devnum.c_str(), nullptr);
  std::vector<guint8> d = descriptors(*m);
  umockdev_testbed_set_attribute_binary(bed->testbed, syspath, "descriptors", d.data(), static_cast<gint>(d.size()));

  // The device node must exist in the testbed for the preload to open it.
  gchar *root = umockdev_testbed_get_root_dir(bed->testbed);
  std::string node = std::string(root) + devname;
  g_free(root);
  gchar *node_dir = g_path_get_dirname(node.c_str());
  g_mkdir_with_parents(node_dir, 0755);
  g_free(node_dir);
  if (!g_file_set_contents(node.c_str(), "", 0, nullptr)) {
    *why = "can't create " + node;
    g_free(syspath);
    return false;
  }

  UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), m);
  GError *error = nullptr;
  if (!umockdev_testbed_attach_ioctl(bed->testbed, devname, handler, &error)) {
    *why = std::string("attach ") + devname + ": " + error->message;
    g_clear_error(&error);
    g_object_unref(handler);
    g_free(syspath);
    return false;
  }
  bed->devices[sysname] = Bed::Present{m, syspath, devname, handler};
  g_free(syspath);
  return true;
}

bool remove_device(Bed *bed, const std::string &sysname, std::string *why) {
  auto it = bed->devices.find(sysname);
  if (it == bed->devices.end()) {
    *why = "no device " + sysname;
    return false;
  }
  Bed::Present &p = it->second;
  umockdev_testbed_uevent(bed->testbed, p.syspath.c_str(), "remove");
  umockdev_testbed_detach_ioctl(bed->testbed, p.devname.c_str(), nullptr);
  umockdev_testbed_remove_device(bed->testbed, p.syspath.c_str());
  g_object_unref(p.handler);
  delete p.model;
  bed->devices.erase(it);
  return true;
}

// The control pipes of --control.
struct Control {
  Bed *bed = nullptr;
  int in = -1;
  int out = -1;
  std::string pending;
};

void answer(Control *c, const std::string &line) {
  std::string text = line + "\n";
  if (write(c->out, text.data(), text.size()) < 0) std::perror("usb_harness: control answer");
}

void run_command(Control *c, const std::string &line) {
  std::string why;
  if (line.rfind("add ", 0) == 0) {
    auto *m = new UsbModel(parse_device_items(line.substr(4)));
    if (!add_device(c->bed, m, &why)) {
      delete m;
      answer(c, "error: " + why);
      return;
    }
    answer(c, "ok");
  } else if (line.rfind("uevent ", 0) == 0) {
    const std::string rest = line.substr(7);
    const std::size_t space = rest.find(' ');
    const auto it = c->bed->devices.find(rest.substr(0, space));
    if (space == std::string::npos || it == c->bed->devices.end()) {
      answer(c, "error: no device in: " + line);
      return;
    }
    umockdev_testbed_uevent(c->bed->testbed, it->second.syspath.c_str(), rest.substr(space + 1).c_str());
    answer(c, "ok");
  } else if (line.rfind("remove ", 0) == 0) {
    answer(c, remove_device(c->bed, line.substr(7), &why) ? "ok" : "error: " + why);
  } else {
    answer(c, "error: unknown command: " + line);
  }
}

gboolean on_control(gint fd, GIOCondition, gpointer user) {
  auto *c = static_cast<Control *>(user);
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) c->pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = c->pending.find('\n')) != std::string::npos;) {
    std::string line = c->pending.substr(0, nl);
    c->pending.erase(0, nl + 1);
    if (!line.empty()) run_command(c, line);
  }
  return G_SOURCE_CONTINUE;
}

// LD_PRELOAD with umockdev's preload after the libraries already in it
// (e.g. a sanitizer runtime).
std::string with_preload() {
  std::string preload;
  if (const char *first = std::getenv("LD_PRELOAD"); first != nullptr && *first != '\0')
    preload = std::string(first) + ":";
  return preload + "libumockdev-preload.so.0";
}

// Opens the pipes read and write, so that neither side ever sees an end of
// file when a writer or reader comes and goes.
bool open_control(const std::string &dir, Control *c) {
  std::string in = dir + "/in", out = dir + "/out";
  if (mkfifo(in.c_str(), 0600) != 0 || mkfifo(out.c_str(), 0600) != 0) return false;
  c->in = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  c->out = open(out.c_str(), O_RDWR | O_CLOEXEC);
  return c->in >= 0 && c->out >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<UsbModel *> models;
  std::string control_dir;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      models.push_back(new UsbModel(parse_device_items(argv[++i])));
      continue;
    }
    if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
      control_dir = argv[++i];
      continue;
    }
    usage("bad argument");
  }
  if (i + 1 >= argc) usage("no command");
  // The uevents of --control are sent with libudev, which must see the
  // testbed's /sys as the command does: the harness then runs under the
  // preload too (it passes everything through until the testbed exists).
  if (!control_dir.empty() && std::getenv("USB_HARNESS_PRELOADED") == nullptr) {
    setenv("LD_PRELOAD", with_preload().c_str(), 1);
    setenv("USB_HARNESS_PRELOADED", "1", 1);
    execvp("/proc/self/exe", argv);
    std::perror("usb_harness: exec");
    return 2;
  }

  Bed bed;
  bed.testbed = umockdev_testbed_new();
  for (UsbModel *m : models) {
    std::string why;
    if (!add_device(&bed, m, &why)) {
      std::fprintf(stderr, "usb_harness: %s\n", why.c_str());
      return 2;
    }
  }
  Control control;
  control.bed = &bed;
  if (!control_dir.empty()) {
    if (!open_control(control_dir, &control)) {
      std::perror("usb_harness: control pipes");
      return 2;
    }
    g_unix_fd_add(control.in, G_IO_IN, on_control, &control);
  }
  // The command inherits UMOCKDEV_DIR from the testbed and gets the preload
  // (which a harness with --control has already).
  gchar **env = g_get_environ();
  if (control_dir.empty()) env = g_environ_setenv(env, "LD_PRELOAD", with_preload().c_str(), TRUE);

  Child child{g_main_loop_new(nullptr, FALSE), 0};
  GPid pid;
  GError *error = nullptr;
  if (!g_spawn_async(
          nullptr, argv + i + 1, env,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN),
          nullptr, nullptr, &pid, &error)) {
    std::fprintf(stderr, "usb_harness: %s\n", error->message);
    return 2;
  }
  g_child_watch_add(pid, on_child_exit, &child);
  g_main_loop_run(child.loop);
  g_strfreev(env);

  while (!bed.devices.empty()) {
    std::string why;
    remove_device(&bed, bed.devices.begin()->first, &why);
  }
  g_object_unref(bed.testbed);
  g_main_loop_unref(child.loop);
  if (WIFEXITED(child.status)) return WEXITSTATUS(child.status);
  return 128 + (WIFSIGNALED(child.status) ? WTERMSIG(child.status) : 0);
}
