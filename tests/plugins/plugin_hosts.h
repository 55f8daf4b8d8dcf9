/* SPDX-License-Identifier: MIT */
// The two plugins as the test suite's hosts see them: the LADSPA module
// opened with dlopen, the LV2 bundle found and instantiated through lilv, as
// audio programs load them.  Every run of a plugin happens inside a
// run_guard::RunGuard.
#ifndef QUORBEL_TESTS_PLUGINS_PLUGIN_HOSTS_H
#define QUORBEL_TESTS_PLUGINS_PLUGIN_HOSTS_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plugin_hosts {

// The control inputs shared by both plugins, in port order 2, 3, 4.
struct Controls {
    float pitch;
    float mix;
    float gain;
    float level = 0.0f;  // 0 exact, 1 auto
};

// One instance; its control ports are connected to `controls` (and, for LV2,
// its latency output to `latency`) for its whole life.
class Instance {
public:
    virtual ~Instance() = default;
    virtual void Activate() = 0;
    // Connects the audio ports to `in` and `out` (which may be the same
    // buffer), then runs `frames` frames.
    virtual void Run(const float *in, float *out, size_t frames) = 0;

    Controls controls{};
    float latency = -1.0f;  // the latency output
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual const char *Name() const = 0;
    // The defaults the plugin states, worked out as a host works them out.
    virtual Controls Defaults() const = 0;
    // An instance at `sampleRate`, activated, its controls at the defaults.
    virtual std::unique_ptr<Instance> Instantiate(double sampleRate) const = 0;
};

// Loaded once per process; they fail the calling test when the plugin
// cannot be loaded.
const Plugin &Ladspa();
const Plugin &Lv2();

// The LADSPA plugin's label and unique ID (empty if it did not load).
std::string LadspaLabel(unsigned long *uniqueId);
// What a host shows of a plugin: its name, maker and licence, and for each
// control it shows the unit it prints beside it (by the control's LV2
// symbol; absent for a control without a unit).
struct Description {
    std::string name;
    std::string maker;     // LV2: lilv's author name (doap:maintainer)
    std::string licence;   // LV2: the plugin's doap:license; LADSPA: Copyright
    std::string projectLicence;  // LV2 only: its project's doap:license
    std::map<std::string, std::string> unitSymbols;  // through lilv_world_get_symbol, as Audacity
    std::map<std::string, std::string> unitLabels;   // units:symbol, as Ardour and Carla
    std::vector<std::string> notOnGui;               // ports marked pprops:notOnGUI
};
Description LadspaDescription();
Description Lv2Description();

// The default rule (LADSPA_HINT_DEFAULT_*) of each control input, ports 2
// to 4 (empty if it did not load).
std::vector<int> LadspaDefaultRules();
// The index of the port lilv finds the LV2 plugin's latency on, or -1.
int Lv2LatencyPort();

// Where the built plugins are (set by the build).
std::string LadspaModulePath();
std::string Lv2BundleParent();

}  // namespace plugin_hosts

#endif  // QUORBEL_TESTS_PLUGINS_PLUGIN_HOSTS_H
