#pragma once
// Peak resident memory of this process, measured from a chosen moment: a hostile peer that makes the client
// hold gigabytes shows up here long before the machine swaps.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

class TPeakMemory {
public:
  // Starts a new measurement: the kernel's peak (VmHWM) is set back to what is resident now.
  TPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    FStartKB = Read("VmRSS:");
  }
  // How far the resident size rose above its size at the start, in MiB.
  double GrowthMB() const { return static_cast<double>(Read("VmHWM:") - FStartKB) / 1024.0; }

private:
  static int64_t Read(const std::string& aKey) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, aKey.size(), aKey) == 0) {
        std::istringstream values(line.substr(aKey.size()));
        int64_t kb = 0;
        values >> kb;
        return kb;
      }
    }
    return 0;
  }
  int64_t FStartKB = 0;
};
