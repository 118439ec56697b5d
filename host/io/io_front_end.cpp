// SPDX-License-Identifier: Apache-2.0
// io_front_end.cpp - the field I/O front end: its option, the lines made
// from the configuration, the program's events and its figures in the
// statistics.
#include "host/io/io_front_end.h"

#include "host/frontend/front_end_kind.h"
#include "host/io/device_line.h"
#include "host/io/io_config.h"
#include "host/session/error.h"
#include "host/session/status_text.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <map>
#include <thread>

namespace plc_host::io {

namespace {

// Connects the configured field devices to the session. The constructor leases the points'
// variables, names the input drivers, groups the devices into lines and registers the status
// source and event listener; start() then launches the lines and one notifier thread. Program
// events only set atomic flags, which the notifier clears and acts on before it passes a new
// snapshot to the lines. The factory below reads the file first and turns its faults into a
// HostError, so this class receives a configuration that has passed the reader's checks.
class IoFrontEnd : public FrontEnd {
public:
    IoFrontEnd(IoConfig config, HostContext &context)
        : config_(std::move(config)), session_(context.session), console_(context.console)
    {
        // The lease has to exist before watch_points(), which dereferences it without a test.
        lease_ = session_.open_lease("io");
        watch_points();
        std::map<std::string, std::string> drivers;
        // Outputs are left out, as the program drives those itself. emplace() keeps the first
        // device should a variable come up twice.
        for (const PointConfig &p : config_.points)
            if (p.direction == Direction::In)
                drivers.emplace(p.variable, config_.devices[p.device].name);
        session_.set_io_drivers(std::move(drivers));
        make_lines();
        // The callback captures this and reads lines_, so it is registered once the lines are
        // built and replaced by an empty one in the destructor.
        session_.add_status_source("io", [this] { return status_text(status()); });
        // The program's events are only noted here (the slot's command is
        // under way); the notifier thread acts on them.
        program_events_ = listen_to_program(context, [this](const ProgramEvent &event) {
            if (event.kind == ProgramEvent::NewBuild)
                new_build_ = true;
            if (event.kind == ProgramEvent::Stopped)
                program_stopped_ = true;
        });
    }
    ~IoFrontEnd() override
    {
        // Dropped before anything else is torn down, because the listener's callback captures
        // this.
        program_events_.reset();
        // In a destructor the virtual call resolves to this class's own stop(). It may be the
        // second call; the joinable() test keeps the thread from being joined twice.
        stop();
        session_.add_status_source("io", {});
        session_.set_io_drivers({});
    }
    void start() override
    {
        // Each line gets its own fraction of one: four lines start with 0, 0.25, 0.5 and 0.75.
        // With no lines the body never runs, so nothing is divided by zero.
        for (std::size_t i = 0; i < lines_.size(); ++i)
            lines_[i]->start(static_cast<double>(i) / static_cast<double>(lines_.size()));
        // Subscribed before the thread starts, since notify() uses buffers_ at once.
        buffers_ = session_.subscribe(1);
        notifier_ = std::thread([this] { notify(); });
        console_.info("io: polling " + std::to_string(config_.devices.size()) + " device" +
                      (config_.devices.size() == 1 ? "" : "s") + " from " + config_.source);
    }
    void stop() override
    {
        // The flag goes first, or join() would wait on a loop that has no reason to end. The
        // notifier is joined before the lines stop, so it cannot offer a snapshot to a stopped
        // line.
        notifier_stop_ = true;
        if (notifier_.joinable())
            notifier_.join();
        for (auto &line : lines_)
            line->stop();
    }

private:
    // Each new buffer goes to the lines, so that changed outputs wait for
    // no poll; a program stop has them write the stop values at once; a
    // new build has the points watched again.
    void notify()
    {
        while (!notifier_stop_) {
            // The timeout bounds how long the stop flag and the event flags go unnoticed while no
            // new buffer arrives.
            const SnapshotPtr snapshot = buffers_->next(std::chrono::milliseconds(100));
            // exchange() reads and clears in one step, so an event that comes in afterwards is
            // kept for the next round. Several builds between two rounds cause a single pass.
            if (new_build_.exchange(false))
                watch_points();
            if (program_stopped_.exchange(false))
                for (auto &line : lines_)
                    line->program_stopped();
            // A null snapshot is a mere timeout unless the subscription has stopped; only then
            // does the loop end here.
            if (snapshot)
                for (auto &line : lines_)
                    line->offer(*snapshot);
            else if (buffers_->stopped())
                break;
        }
    }

    // By name: a new build's indices may have moved; a variable the new
    // program lacks is reported and its point left idle.
    void watch_points()
    {
        for (const PointConfig &p : config_.points) {
            if (const Variable *v = session_.variables().find(p.variable))
                lease_->watch(*v);
            else
                console_.error("io: " + config_.source + ":" + std::to_string(p.line) + ": the program has no " +
                               p.variable + " now; the point is idle");
        }
    }

    // A TCP device has its connection to itself; devices on one serial
    // line share it.
    void make_lines()
    {
        const auto base_period = std::chrono::nanoseconds(session_.base_period_ns());
        std::map<std::string, std::vector<std::unique_ptr<FieldDevice>>> serial;
        for (std::size_t i = 0; i < config_.devices.size(); ++i) {
            const DeviceConfig &d = config_.devices[i];
            // These point into config_.points, so that vector must not change once the lines are
            // made.
            std::vector<const PointConfig *> in, out;
            for (const PointConfig &p : config_.points)
                if (p.device == i)
                    (p.direction == Direction::In ? in : out).push_back(&p);
            auto device = std::make_unique<FieldDevice>(d, std::move(in), std::move(out));
            // The device's own poll time wins over the base period. A result of zero or less, such
            // as a base period of 0 with no poll given, becomes 100 ms.
            device->period = d.poll.value_or(base_period);
            if (device->period.count() <= 0)
                device->period = std::chrono::milliseconds(100);
            if (d.serial) {
                // Held back until every device has been seen, because a later one may name the
                // same path.
                serial[d.path].push_back(std::move(device));
                continue;
            }
            std::vector<std::unique_ptr<FieldDevice>> one;
            one.push_back(std::move(device));
            lines_.push_back(std::make_unique<DeviceLine>(session_, console_, std::move(one)));
        }
        for (auto &[path, devices] : serial)
            lines_.push_back(std::make_unique<DeviceLine>(session_, console_, std::move(devices)));
    }

    nlohmann::json status() const
    {
        // Starts as an empty object, so that a configuration without devices reports {} and not
        // null.
        nlohmann::json devices = nlohmann::json::object();
        for (const auto &line : lines_)
            for (const auto &d : line->devices())
                devices[d->config.name] = d->status.json(d->config.address);
        return {{"devices", devices}};
    }

    // Declared ahead of lines_ and so destroyed after them: the devices keep pointers to these
    // points.
    IoConfig config_;
    Session &session_;
    Console &console_;
    std::unique_ptr<WatchLease> lease_;
    std::vector<std::unique_ptr<DeviceLine>> lines_;
    ProgramListening program_events_;
    std::atomic<bool> new_build_{false}, program_stopped_{false};
    std::shared_ptr<Subscription> buffers_;
    std::atomic<bool> notifier_stop_{false};
    std::thread notifier_;
};

// The parser writes into options_ through a reference, so this object must outlive the parsing,
// and make() is of use only after it.
class IoKind final : public FrontEndKind {
public:
    void register_options(CLI::App &app) override { add_io_options(app, options_); }
    std::unique_ptr<FrontEnd> make(HostContext &context) override { return make_io_front_end(options_, context); }

private:
    IoOptions options_;
};

} // namespace

void add_io_options(CLI::App &app, IoOptions &options)
{
    app.add_option("--io", options.path,
                   "Field I/O: poll the Modbus TCP and RTU devices of this TOML file into the program's inputs and "
                   "write its outputs to them (see docs/field-io.md)")
        ->type_name("FILE");
}

std::unique_ptr<FrontEnd> make_io_front_end(const IoOptions &options, HostContext &context)
{
    if (options.path.empty())
        return nullptr;
    // Tested before the file is read; otherwise each point would be blamed as an unknown variable.
    if (context.session.variables().size() == 0)
        throw HostError(ErrorKind::BadInput, "--io needs the variable list, and none is loaded");
    try {
        return std::make_unique<IoFrontEnd>(read_io_config(options.path, context.session.variables()), context);
    } catch (const IoConfigError &e) {
        throw HostError(ErrorKind::BadInput, e.what());
    }
}

std::unique_ptr<FrontEndKind> front_end_kind() { return std::make_unique<IoKind>(); }

} // namespace plc_host::io
