// SPDX-License-Identifier: MIT
#include "plugin_hosts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>
#include <lilv/lilv.h>

#include "run_guard.h"

namespace plugin_hosts {

// Puts a LADSPA module and an LV2 bundle behind one Plugin and Instance interface, so the same
// tests can drive both. Each plugin object is a function-local static that loads on first use; a
// failed load leaves a null descriptor or plugin pointer, which Instantiate reports as a test
// failure and the description functions answer with empty results. Instantiate ties the new
// instance's control and latency ports to its own fields, writes the defaults there and activates
// it. Run then connects the audio buffers and processes them under a RunGuard.
std::string LadspaModulePath() {
    return QUORBEL_LADSPA_MODULE;
}

std::string Lv2BundleParent() {
    return QUORBEL_LV2_PARENT;
}

namespace {

// --- LADSPA ------------------------------------------------------------------

// A control port's default by the LADSPA rules (ladspa.h), rounded for an
// integer port.
float LadspaDefault(const LADSPA_PortRangeHint &hint) {
    const LADSPA_PortRangeHintDescriptor d = hint.HintDescriptor;
    const double lo = hint.LowerBound, hi = hint.UpperBound;
    const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(d);
    // A logarithmic port interpolates between the logarithms of its bounds, so both must be above
    // zero. With bounds 20 and 20000 a share of 0.5 gives about 632, where the linear branch gives
    // 10010.
    auto between = [&](double share) {  // share of the way from lo to hi
        return logarithmic ? std::exp(std::log(lo) * (1 - share) + std::log(hi) * share)
                           : lo * (1 - share) + hi * share;
    };
    double v = 0;
    // The mask keeps only the bits that name the default, so the bound, integer and logarithmic
    // flags in the same word cannot disturb the match.
    switch (d & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM: v = lo; break;
    case LADSPA_HINT_DEFAULT_LOW: v = between(0.25); break;
    case LADSPA_HINT_DEFAULT_MIDDLE: v = between(0.5); break;
    case LADSPA_HINT_DEFAULT_HIGH: v = between(0.75); break;
    case LADSPA_HINT_DEFAULT_MAXIMUM: v = hi; break;
    case LADSPA_HINT_DEFAULT_0: v = 0; break;
    case LADSPA_HINT_DEFAULT_1: v = 1; break;
    case LADSPA_HINT_DEFAULT_100: v = 100; break;
    case LADSPA_HINT_DEFAULT_440: v = 440; break;
    // ADD_FAILURE marks the test as failed but does not leave the function, so such a port still
    // yields 0.
    default: ADD_FAILURE() << "a control port without a default"; break;
    }
    // Rounding comes after the rule is applied and takes halves away from zero: the middle of 0 to
    // 5 is 2.5 and becomes 3.
    if (LADSPA_IS_HINT_INTEGER(d)) v = std::round(v);
    return float(v);
}

// The plugin keeps the addresses of the controls and latency fields from construction on, so the
// object must stay where it was built; Instantiate holds it by unique_ptr. A test changes a
// control by writing to the field, with no further connect call. The instance owns the handle,
// while the descriptor belongs to the loaded module.
class LadspaInstance : public Instance {
public:
    LadspaInstance(const LADSPA_Descriptor *d, LADSPA_Handle h) : d_(d), h_(h) {
        d_->connect_port(h_, 2, &controls.pitch);
        d_->connect_port(h_, 3, &controls.mix);
        d_->connect_port(h_, 4, &controls.gain);
        d_->connect_port(h_, 5, &latency);
        d_->connect_port(h_, 6, &controls.level);
    }
    ~LadspaInstance() override { d_->cleanup(h_); }
    void Activate() override { d_->activate(h_); }
    void Run(const float *in, float *out, size_t frames) override {
        // The buffers may differ from run to run, so the audio ports are connected each time.
        // connect_port takes a non-const pointer for inputs and outputs alike, hence the cast.
        d_->connect_port(h_, 0, const_cast<float *>(in));
        d_->connect_port(h_, 1, out);
        // Created after the connections, so that the guard covers only the plugin's own run call.
        run_guard::RunGuard guard;
        d_->run(h_, frames);
    }

private:
    const LADSPA_Descriptor *d_;
    LADSPA_Handle h_;
};

class LadspaPlugin : public Plugin {
public:
    LadspaPlugin() {
        // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run, and
        // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded
        // later.
        module_ = dlopen(LadspaModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) return;
        auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(module_, "ladspa_descriptor"));
        // Takes the first plugin in the module. The descriptor lies in the module's memory and is
        // valid only until dlclose.
        if (entry != nullptr) descriptor_ = entry(0);
    }
    ~LadspaPlugin() override {
        if (module_ != nullptr) dlclose(module_);
    }
    const char *Name() const override { return "LADSPA"; }
    const LADSPA_Descriptor *Descriptor() const { return descriptor_; }
    Controls Defaults() const override {
        if (descriptor_ == nullptr) return Controls{};
        const LADSPA_PortRangeHint *h = descriptor_->PortRangeHints;
        return Controls{LadspaDefault(h[2]), LadspaDefault(h[3]), LadspaDefault(h[4]), LadspaDefault(h[6])};
    }
    std::unique_ptr<Instance> Instantiate(double sampleRate) const override {
        if (descriptor_ == nullptr) {
            ADD_FAILURE() << "cannot load " << LadspaModulePath() << ": " << dlerror();
            return nullptr;
        }
        LADSPA_Handle h = descriptor_->instantiate(descriptor_, (unsigned long)sampleRate);
        if (h == nullptr) {
            ADD_FAILURE() << "instantiate failed";
            return nullptr;
        }
        auto instance = std::make_unique<LadspaInstance>(descriptor_, h);
        // Assigned in place, so the connected addresses hold, and before activation, so the plugin
        // never runs on the zeroed values.
        instance->controls = Defaults();
        instance->Activate();
        return instance;
    }

private:
    void *module_ = nullptr;
    const LADSPA_Descriptor *descriptor_ = nullptr;
};

// --- LV2 ---------------------------------------------------------------------

class Lv2Instance : public Instance {
public:
    // The position in ports gives the role (0 in, 1 out, 2 pitch, up to 6 level), and the value is
    // the index the bundle gives that port. The instance takes ownership of i.
    Lv2Instance(LilvInstance *i, const uint32_t ports[7]) : i_(i) {
        for (int p = 0; p < 7; ++p) ports_[p] = ports[p];
        lilv_instance_connect_port(i_, ports_[2], &controls.pitch);
        lilv_instance_connect_port(i_, ports_[3], &controls.mix);
        lilv_instance_connect_port(i_, ports_[4], &controls.gain);
        lilv_instance_connect_port(i_, ports_[5], &latency);
        lilv_instance_connect_port(i_, ports_[6], &controls.level);
    }
    ~Lv2Instance() override {
        lilv_instance_deactivate(i_);
        lilv_instance_free(i_);
    }
    void Activate() override {
        // LV2 does not allow a second activate without a deactivate between them, so a repeated
        // call ends the earlier activation first. The first call has none to end.
        if (active_) lilv_instance_deactivate(i_);
        lilv_instance_activate(i_);
        active_ = true;
    }
    void Run(const float *in, float *out, size_t frames) override {
        lilv_instance_connect_port(i_, ports_[0], const_cast<float *>(in));
        lilv_instance_connect_port(i_, ports_[1], out);
        run_guard::RunGuard guard;
        lilv_instance_run(i_, uint32_t(frames));
    }

private:
    LilvInstance *i_;
    uint32_t ports_[7];
    bool active_ = false;
};

class Lv2Plugin : public Plugin {
public:
    Lv2Plugin() {
        world_ = lilv_world_new();
        LilvNode *path = lilv_new_string(world_, Lv2BundleParent().c_str());
        // Must precede the load: it confines the search to the build's directory, so a copy
        // installed on the system is not tested by mistake.
        lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, path);
        lilv_node_free(path);
        lilv_world_load_all(world_);
        LilvNode *uri = lilv_new_uri(world_, "urn:quorbel:robot-voice");
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
        if (plugin_ == nullptr) return;
        const char *symbols[7] = {"in", "out", "pitch", "mix", "gain", "latency", "level"};
        for (int p = 0; p < 7; ++p) {
            LilvNode *symbol = lilv_new_string(world_, symbols[p]);
            const LilvPort *port = lilv_plugin_get_port_by_symbol(plugin_, symbol);
            lilv_node_free(symbol);
            if (port == nullptr) {
                // One missing port makes the whole plugin count as not found, so ports_ is never
                // used half filled.
                plugin_ = nullptr;
                return;
            }
            ports_[p] = lilv_port_get_index(plugin_, port);
        }
    }
    ~Lv2Plugin() override { lilv_world_free(world_); }
    const char *Name() const override { return "LV2"; }
    const LilvPlugin *Handle() const { return plugin_; }
    LilvWorld *World() const { return world_; }
    Controls Defaults() const override {
        if (plugin_ == nullptr) return Controls{};
        const uint32_t n = lilv_plugin_get_num_ports(plugin_);
        // lilv writes one default for each port of the plugin, by port index, so the array needs
        // room for all of them and is read through ports_.
        std::unique_ptr<float[]> defaults(new float[n]);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.get());
        return Controls{defaults[ports_[2]], defaults[ports_[3]], defaults[ports_[4]], defaults[ports_[6]]};
    }
    std::unique_ptr<Instance> Instantiate(double sampleRate) const override {
        if (plugin_ == nullptr) {
            ADD_FAILURE() << "urn:quorbel:robot-voice with ports in, out, pitch, mix, gain, latency, level "
                             "not found under "
                          << Lv2BundleParent();
            return nullptr;
        }
        LilvInstance *i = lilv_plugin_instantiate(plugin_, sampleRate, nullptr);
        if (i == nullptr) {
            ADD_FAILURE() << "instantiate failed";
            return nullptr;
        }
        auto instance = std::make_unique<Lv2Instance>(i, ports_);
        instance->controls = Defaults();
        instance->Activate();
        return instance;
    }

private:
    LilvWorld *world_ = nullptr;
    const LilvPlugin *plugin_ = nullptr;
    uint32_t ports_[7] = {};
};

// Returns the concrete type, because the description functions need the descriptor, which the
// Plugin interface does not offer.
const LadspaPlugin &TheLadspa() {
    static LadspaPlugin plugin;
    return plugin;
}

const Lv2Plugin &TheLv2() {
    static Lv2Plugin plugin;
    return plugin;
}

}  // namespace

const Plugin &Ladspa() {
    return TheLadspa();
}

const Plugin &Lv2() {
    return TheLv2();
}

std::string LadspaLabel(unsigned long *uniqueId) {
    const LADSPA_Descriptor *d = TheLadspa().Descriptor();
    // On this path uniqueId is left untouched.
    if (d == nullptr) return std::string();
    *uniqueId = d->UniqueID;
    return d->Label;
}

std::vector<int> LadspaDefaultRules() {
    std::vector<int> rules;
    const LADSPA_Descriptor *d = TheLadspa().Descriptor();
    if (d == nullptr) return rules;
    // The results follow port order, so element 0 belongs to port 2.
    for (unsigned long port = 2; port < 5; ++port)
        rules.push_back(int(d->PortRangeHints[port].HintDescriptor & LADSPA_HINT_DEFAULT_MASK));
    return rules;
}

Description LadspaDescription() {
    Description d;
    const LADSPA_Descriptor *l = TheLadspa().Descriptor();
    if (l == nullptr) return d;
    d.name = l->Name;
    d.maker = l->Maker;
    d.licence = l->Copyright;
    return d;
}

namespace {

// The first value of `subject predicate ?` as a string, or "".
std::string Lv2Value(LilvWorld *world, const LilvNode *subject, const char *predicate) {
    if (subject == nullptr) return std::string();
    LilvNode *p = lilv_new_uri(world, predicate);
    LilvNode *v = lilv_world_get(world, subject, p, nullptr);
    lilv_node_free(p);
    // The text is copied before the node that holds it is freed. A missing value gives an empty
    // string.
    const std::string text = v == nullptr ? std::string() : lilv_node_as_string(v);
    lilv_node_free(v);
    return text;
}

}  // namespace

Description Lv2Description() {
    Description d;
    const LilvPlugin *p = TheLv2().Handle();
    LilvWorld *world = TheLv2().World();
    if (p == nullptr) return d;
    LilvNode *name = lilv_plugin_get_name(p);
    d.name = name == nullptr ? "" : lilv_node_as_string(name);
    lilv_node_free(name);
    LilvNode *author = lilv_plugin_get_author_name(p);
    d.maker = author == nullptr ? "" : lilv_node_as_string(author);
    lilv_node_free(author);
    // The plugin's URI node belongs to lilv and is not freed here, unlike the name, author and
    // project nodes, which the caller owns.
    d.licence = Lv2Value(world, lilv_plugin_get_uri(p), "http://usefulinc.com/ns/doap#license");
    LilvNode *project = lilv_plugin_get_project(p);
    d.projectLicence = Lv2Value(world, project, "http://usefulinc.com/ns/doap#license");
    lilv_node_free(project);
    LilvNode *unitKey = lilv_new_uri(world, "http://lv2plug.in/ns/extensions/units#unit");
    LilvNode *notOnGui = lilv_new_uri(world, "http://lv2plug.in/ns/ext/port-props#notOnGUI");
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports(p); ++i) {
        const LilvPort *port = lilv_plugin_get_port_by_index(p, i);
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(p, port));
        // Checked before the unit, since a port without a unit leaves the loop body early.
        if (lilv_port_has_property(p, port, notOnGui)) d.notOnGui.push_back(symbol);
        LilvNode *unit = lilv_port_get(p, port, unitKey);
        if (unit == nullptr) continue;
        // The unit is read in two ways. Without a derived symbol the port gets no entry in
        // unitSymbols, whereas a unit lacking units:symbol still gets an empty entry in
        // unitLabels.
        LilvNode *derived = lilv_world_get_symbol(world, unit);
        if (derived != nullptr) d.unitSymbols[symbol] = lilv_node_as_string(derived);
        lilv_node_free(derived);
        d.unitLabels[symbol] = Lv2Value(world, unit, "http://lv2plug.in/ns/extensions/units#symbol");
        lilv_node_free(unit);
    }
    lilv_node_free(notOnGui);
    lilv_node_free(unitKey);
    return d;
}

int Lv2LatencyPort() {
    const LilvPlugin *p = TheLv2().Handle();
    // The index means something only if the plugin has a latency port, so that is asked first.
    if (p == nullptr || !lilv_plugin_has_latency(p)) return -1;
    return int(lilv_plugin_get_latency_port_index(p));
}

}  // namespace plugin_hosts
