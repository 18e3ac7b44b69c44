// SPDX-License-Identifier: MIT
// korvane ports on a fake sysfs tree that the test builds: what it finds,
// what it leaves out, the names and port numbers it gives each port, and a
// machine without serial ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace korvane::tooltest {
namespace {

namespace fs = std::filesystem;

// A directory standing for / with sysfs and /dev entries, and the tool run on it.
class FakeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the path its own, so tests running side by side in
    // several processes do not share a tree.
    root_ = fs::temp_directory_path() / ("korvane-ports-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run can leave a tree behind under a process id that comes round again. Stale
    // entries would show up as extra ports, or make the symlink calls throw because the link
    // exists.
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/tty");
    // The tool runs inside this process, so the variable has to be in place before a test calls
    // Ports.
    setenv("KORVANE_PORTS_ROOT", root_.c_str(), 1);
    // Values inherited from the caller's shell would change the port numbers in the expected
    // output. A test that sets another KORVANE_COM variable needs its name added here and in
    // TearDown.
    for (const char* name : {"KORVANE_COM1", "KORVANE_COM3", "KORVANE_COM4", "KORVANE_COM5", "KORVANE_COM7"})
      unsetenv(name);
  }
  void TearDown() override {
    unsetenv("KORVANE_PORTS_ROOT");
    for (const char* name : {"KORVANE_COM1", "KORVANE_COM3", "KORVANE_COM4", "KORVANE_COM5", "KORVANE_COM7"})
      unsetenv(name);
    fs::remove_all(root_);
  }

  // Replaces what the file held and ends the text with a newline, so an empty text still leaves
  // one byte in the file. Missing parent directories are made first, because ofstream would fail
  // silently without them.
  void File(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text << '\n';
  }
  // The target is stored as given and need not exist. A relative one counts from the link's own
  // directory, so ../../ttyUSB0 in dev/serial/by-id leads to dev/ttyUSB0.
  void Link(const std::string& path, const std::string& target) {
    fs::create_directories((root_ / path).parent_path());
    fs::create_directory_symlink(target, root_ / path);
  }
  void Dir(const std::string& path) { fs::create_directories(root_ / path); }
  // A driver link from a device directory into /sys/bus/.../drivers/NAME.
  void Driver(const std::string& device, const std::string& name) {
    // Two devices may share a driver, as the two UART slots do, and making the same directory
    // again is no error. The link below is different: a second Driver call for one device throws.
    Dir("sys/bus/any/drivers/" + name);
    Dir(device);
    fs::create_directory_symlink(root_ / "sys/bus/any/drivers" / name, root_ / device / "driver");
  }
  // A tty class entry whose device is `device`, and its /dev node.
  void Tty(const std::string& name, const std::string& device, const std::string& type = "") {
    Dir("sys/class/tty/" + name);
    // Only the link is made here, not the directory it points to. BuildMachine calls Driver for
    // the device first, which creates that directory.
    fs::create_directory_symlink(root_ / device, root_ / "sys/class/tty" / name / "device");
    // Without a type the entry gets no type file at all, which is how the USB ports are built.
    // That is a different case from a type of 0.
    if (!type.empty()) File("sys/class/tty/" + name + "/type", type);
    File("dev/" + name, "");
  }

  // A machine with a USB adapter of each kind, an on-board UART, an empty UART
  // slot and a virtual terminal.
  void BuildMachine() {
    // The two adapters keep idVendor at different heights above the tty's device: two directories
    // up for ttyUSB0, one up for ttyACM0. The expected listing has USB ids for both.
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
    File(usb + "/1-2/idVendor", "0403");
    File(usb + "/1-2/idProduct", "6001");
    File(usb + "/1-2/serial", "A1B2C3");
    File(usb + "/1-2/manufacturer", "FTDI");
    File(usb + "/1-2/product", "FT232R USB UART");
    Driver(usb + "/1-2/1-2:1.0/ttyUSB0", "ftdi_sio");  // usb-serial: the tty's own device has the driver
    Tty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0");
    // This adapter has no serial, manufacturer or product file, so its usb line in the listing
    // ends after 2341:0043.
    File(usb + "/1-3/idVendor", "2341");
    File(usb + "/1-3/idProduct", "0043");
    Driver(usb + "/1-3/1-3:1.0", "cdc_acm");  // cdc_acm: the device is the interface
    Tty("ttyACM0", usb + "/1-3/1-3:1.0");
    Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "../../ttyUSB0");

    const std::string uart = "sys/devices/platform/serial8250";
    Driver(uart, "serial8250");
    // The tty's own device has the driver "port" and its parent "ctrl", yet the listing is
    // expected to say serial8250, the driver two levels up.
    Driver(uart + "/serial8250:0", "ctrl");
    Driver(uart + "/serial8250:0/serial8250:0.0", "port");
    Driver(uart + "/serial8250:0/serial8250:0.1", "port");
    Tty("ttyS0", uart + "/serial8250:0/serial8250:0.0", "4");
    Tty("ttyS1", uart + "/serial8250:0/serial8250:0.1", "0");  // no UART behind it
    Dir("sys/class/tty/tty0");                                 // no device at all
  }

  struct Run {
    int code;
    std::string out;
  };
  // Runs "ports" with the given words in this process. Standard error is appended to the output,
  // so a test that compares the whole text also fails on an unexpected message.
  static Run Ports(std::vector<std::string> words) {
    std::ostringstream out, err;
    cli::Io io{out, err};
    words.insert(words.begin(), "ports");
    const int code = cli::Main(words, io);
    return {code, out.str() + err.str()};
  }

  fs::path root_;
};

TEST_F(FakeSystem, ListsEveryRealPortWithItsNamesDriverAndUsbStrings) {
  BuildMachine();
  const Run run = Ports({});
  EXPECT_EQ(run.code, 0);
  // The whole text is compared, so ttyS1 and tty0 are shown to be left out as well. The ports come
  // in name order, not in the order BuildMachine creates them.
  EXPECT_EQ(run.out,
            "/dev/ttyACM0\n"
            "  driver  cdc_acm\n"
            "  usb     2341:0043\n"
            "/dev/ttyS0  --port 1 (default mapping)\n"
            "  driver  serial8250\n"
            "/dev/ttyUSB0\n"
            "  by-id   /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
            "  driver  ftdi_sio\n"
            "  usb     0403:6001  FTDI  FT232R USB UART  serial A1B2C3\n");
}

TEST_F(FakeSystem, PortNumbersFollowTheVariablesUnderAnyOfAPortsNames) {
  BuildMachine();
  // Port 7 by the stable name, port 1 moved away from /dev/ttyS0.
  setenv("KORVANE_COM7", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", 1);
  setenv("KORVANE_COM1", "/dev/ttyACM0", 1);
  const Run run = Ports({});
  EXPECT_NE(run.out.find("/dev/ttyUSB0  --port 7 (KORVANE_COM7)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/dev/ttyACM0  --port 1 (KORVANE_COM1)\n"), std::string::npos) << run.out;
  // The newline right after the name is the point: with any port number still attached, two spaces
  // and --port would stand there.
  EXPECT_NE(run.out.find("/dev/ttyS0\n"), std::string::npos) << "port 1 no longer reaches ttyS0\n" << run.out;
}

TEST_F(FakeSystem, JsonGivesTheSameFacts) {
  BuildMachine();
  setenv("KORVANE_COM7", "/dev/ttyUSB0", 1);
  const Run run = Ports({"--json"});
  EXPECT_EQ(run.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("{\"command\":\"ports\",\"ports\":[{\"device\":\"/dev/ttyACM0\"", 0), 0u) << run.out;
  // Each fact is a whole object up to its closing brace, so an added, missing or reordered key
  // fails the test. The ttyS0 object has no usb key.
  for (const char* fact :
       {"{\"device\":\"/dev/ttyS0\",\"by_id\":[],\"driver\":\"serial8250\",\"port_numbers\":[{\"port\":1,"
        "\"via\":\"default mapping\"}]}",
        "{\"device\":\"/dev/ttyUSB0\",\"by_id\":[\"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\"],"
        "\"driver\":\"ftdi_sio\",\"usb\":{\"vendor_id\":\"0403\",\"product_id\":\"6001\",\"serial_number\":\"A1B2C3\","
        "\"manufacturer\":\"FTDI\",\"product\":\"FT232R USB UART\"},\"port_numbers\":[{\"port\":7,\"via\":"
        "\"KORVANE_COM7\"}]}"}) {
    EXPECT_NE(run.out.find(fact), std::string::npos) << fact << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("ttyS1"), std::string::npos);
  EXPECT_EQ(run.out.find("tty0"), std::string::npos);
}

TEST_F(FakeSystem, AMachineWithoutSerialPortsSaysSoAndSucceeds) {
  // Neither entry has a device link, so neither counts as a serial port.
  Dir("sys/class/tty/tty0");
  Dir("sys/class/tty/ptmx");
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {{{}, "no serial ports found\n"},
               {{"--json"}, "{\"command\":\"ports\",\"ports\":[],\"other_port_numbers\":[]}\n"}};
  for (const auto& c : cases) {
    const Run run = Ports(c.words);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, c.out);
  }
  fs::remove_all(root_ / "sys");  // no sysfs at all
  EXPECT_EQ(Ports({}).out, "no serial ports found\n");
}

TEST_F(FakeSystem, PortNumbersThatNameAPseudoTerminalAPathOrAUrlAreListedToo) {
  // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a pointer to storage that a later call may overwrite, hence the copy.
  const std::string pty = ::ptsname(master);
  // Despite its name this is a regular file, neither a URL nor a terminal, so it is listed with
  // the kind "path".
  File("notes/link", "");
  setenv("KORVANE_COM3", "tcp://127.0.0.1:4001", 1);
  setenv("KORVANE_COM4", pty.c_str(), 1);
  setenv("KORVANE_COM5", (root_ / "notes/link").c_str(), 1);
  // Both runs have to come before the close below, because the slave's device node goes away with
  // its master. That node is a real one, outside the fake root.
  const Run text = Ports({});
  const Run json = Ports({"--json"});
  ::close(master);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "no serial ports found\nother port numbers:\n"
            "  --port 3 (KORVANE_COM3)  tcp://127.0.0.1:4001  URL\n"
            "  --port 4 (KORVANE_COM4)  " +
                pty +
                "  pseudo-terminal\n"
                "  --port 5 (KORVANE_COM5)  " +
                (root_ / "notes/link").string() + "  path\n");
  // Covers the URL and the pseudo-terminal only; the path entry is checked in the text form above.
  EXPECT_NE(json.out.find(R"("other_port_numbers":[{"port":3,"via":"KORVANE_COM3","device":"tcp://127.0.0.1:4001",)"
                          R"("kind":"URL"},{"port":4,"via":"KORVANE_COM4","device":")" +
                          pty + R"(","kind":"pseudo-terminal"})"),
            std::string::npos)
      << json.out;
}

TEST_F(FakeSystem, PortsTakesNoPortOption) { EXPECT_EQ(Ports({"--port", "1"}).code, 64); }

}  // namespace
}  // namespace korvane::tooltest
