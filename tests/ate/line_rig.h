// Units on a factory line, for the tests and the benchmark of `atecli run`.
// Each unit is an agent with its own root and simulated driver, in a network
// namespace of its own at the line's LAN address 192.168.1.1, as every unit
// on a real line; the station reaches it through its own veth, whose other
// end (192.168.1.100) sits in a station-side namespace named for the unit.
// Both namespaces are named ("ip netns add") with this process's pid and a
// counter, and deleted by those names when the unit ends. Needs root.
#ifndef TESTS_ATE_LINE_RIG_H
#define TESTS_ATE_LINE_RIG_H

#include "ate_rig.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace line_rig
{

inline const char kLanIp[] = "192.168.1.1";

// What is wrong with a unit.
enum unit_kind_t {
    UNIT_GOOD,
    UNIT_NO_USB,    // no USB stick: the USB check fails
    UNIT_WRONG_KEY, // holds another message key than the station
    UNIT_HUNG,      // its agent is stopped (SIGSTOP): it never answers
};

// The size of the test file on a good unit's USB stick.
constexpr long kUsbFileBytes = 1000000;

class Unit
{
  public:
    explicit Unit(unit_kind_t kind)
    {
        static std::atomic<int> counter{0};
        std::string n = std::to_string(getpid()) + "-" + std::to_string(counter++);
        station_ns_ = "ate-st-" + n;
        unit_ns_ = "ate-un-" + n;
        try {
            start(kind);
        } catch (...) {
            end();
            throw;
        }
    }
    ~Unit() { end(); }
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    // The unit as the station names it: the station-side namespace and the
    // unit's LAN address.
    std::string target() const { return station_ns_ + "/" + kLanIp; }
    const std::string &station_ns() const { return station_ns_; }
    harness::Process &agent() { return *agent_; }
    std::string log() const { return agent_->out(); }

    ate_rig::Rig rig; // the unit's root and its tools

  private:
    void start(unit_kind_t kind)
    {
        made_ = true;
        must("ip netns add " + station_ns_ + " && ip netns add " + unit_ns_);
        must("ip -n " + station_ns_ + " link add lan0 type veth peer name eth0 netns " + unit_ns_ +
             " && ip -n " + station_ns_ + " addr add 192.168.1.100/24 dev lan0" + " && ip -n " +
             station_ns_ + " link set lan0 up && ip -n " + station_ns_ + " link set lo up" +
             " && ip -n " + unit_ns_ + " addr add " + kLanIp + "/24 dev eth0" + " && ip -n " +
             unit_ns_ + " link set eth0 up && ip -n " + unit_ns_ + " link set lo up");

        rig.set("lan.ip", kLanIp);
        rig.set("wlan0_maxbss", "8");
        rig.set("sys.ports", "01");
        rig.set("ate.usb.wait", "2");
        rig.iofctl("port 0 wan up 1000 full");
        rig.iofctl("port 1 lan down");
        rig.root().write("/etc/prod_version", "V2.1.0.7\n");
        rig.root().write("/proc/mounts", "/dev/mtdblock5 /cfg jffs2 rw 0 0\n"
                                         "/dev/sda1 /media/sda1 vfat rw 0 0\n");
        rig.root().write("/proc/sys/vm/drop_caches", "");
        if (kind != UNIT_NO_USB) {
            rig.root().write("/sys/bus/usb/devices/1-1/idProduct", "5567\n");
            rig.root().write("/sys/bus/usb/devices/1-1/idVendor", "0781\n");
            rig.root().write("/media/sda1/disk.bin", std::string(kUsbFileBytes, 'u'));
        }
        if (kind == UNIT_WRONG_KEY) {
            rig.root().write(ate_rig::kKeyFile, "another-key-0016");
            chmod(rig.file(ate_rig::kKeyFile).c_str(), 0600);
        }

        agent_ = std::make_unique<harness::Process>(
            std::vector<std::string>{"/usr/bin/nsenter", "--net=/run/netns/" + unit_ns_,
                                     harness::bin("ate")},
            rig.root().path());
        if (!agent_->wait_output("ATE start loop.", 15000))
            throw std::runtime_error("the agent of " + unit_ns_ +
                                     " did not start: " + agent_->out());
        if (kind == UNIT_HUNG) {
            agent_->signal(SIGSTOP);
            stopped_ = true;
        }
    }
    void end()
    {
        if (agent_) {
            if (stopped_)
                agent_->signal(SIGCONT);
            agent_->stop();
            agent_.reset();
        }
        if (made_)
            harness::sh("ip netns del " + station_ns_ + " 2>/dev/null; ip netns del " + unit_ns_ +
                        " 2>/dev/null");
        made_ = false;
    }
    static void must(const std::string &cmd)
    {
        std::string out;
        if (harness::sh(cmd + " 2>&1", &out) != 0)
            throw std::runtime_error(cmd + ": " + out);
    }

    std::string station_ns_, unit_ns_;
    bool made_ = false, stopped_ = false;
    std::unique_ptr<harness::Process> agent_;
};

// A row of the data file for a unit, numbered n: its identity and pass
// phrases ("Wifi-secret-N", "Mesh-secret-N").
inline std::string data_header()
{
    return "unit,MAC,SN,SSID,WPA_PW,COUNTRY,MESH_ID,MESH_PW,GROUP_SN\n";
}
inline std::string data_row(const std::string &target, int n)
{
    char mac[32], sn[32];
    snprintf(mac, sizeof(mac), "02:11:22:%02X:%02X:5E", (n >> 8) & 0xff, n & 0xff);
    snprintf(sn, sizeof(sn), "KV%016d", n);
    std::string id = std::to_string(n);
    return target + "," + mac + "," + sn + ",Line-" + id + ",Wifi-secret-" + id + ",US,mesh-" + id +
           ",Mesh-secret-" + id + ",G-" + id + "\n";
}

} // namespace line_rig

#endif
