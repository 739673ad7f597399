#include "engine/tuner.hpp"

#include "platform/base/saturate.hpp"

#include <algorithm>
#include <cmath>

namespace wendaro {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Duration since(Instant now, Instant then) { return now > then ? now - then : Duration::zero(); }

double sane_rate(double r) { return std::isfinite(r) && r > 0.0 ? r : 0.0; }

}  // namespace

Tuner Tuner::start(Instant now, std::uint64_t connections_per_route, std::uint64_t initial_connections) {
    Tuner t;
    t.last_step = t.last_raise = now;
    t.cooldown = seconds(1);
    t.cap = std::max<std::uint64_t>(1, connections_per_route);
    t.target = t.fallback = initial_connections == 0 ? 1 : std::min(initial_connections, t.cap);
    t.ceiling = t.cap;
    return t;
}

Tuner Tuner::single_stream(Instant now) { return start(now, 1, 1); }

std::uint64_t Tuner::effective_target() const { return std::max<std::uint64_t>(1, std::min(target, ceiling)); }

void Tuner::observe(Instant now, double rate, double window_rate, std::uint64_t connections, bool hold) {
    rate = sane_rate(rate);
    window_rate = sane_rate(window_rate);

    if (ceiling < cap && since(now, last_raise) >= cooldown) {
        if (raised) cooldown = seconds(1);
        if (target == ceiling) ++target;
        ++ceiling;
        last_raise = now;
        raised = true;
    }
    if (hold) return;
    if (connections < effective_target()) return;

    const Duration elapsed = since(now, last_step);
    const bool under_second = elapsed < seconds(1);
    const bool under_quarter = elapsed < milliseconds(250);

    if (reference == 0.0) {
        if (rate <= 0.0 || under_quarter) return;
        const double previous = last_window;
        last_window = window_rate;
        last_rate = rate;
        // Wait until the window rate has levelled off.
        if (previous <= 0.0 || window_rate > 1.1 * previous) return;
        reference = std::max(rate, window_rate);
        ref_connections = connections;
        fallback = target;
        grow(now, 2);
        return;
    }

    if (under_second) {
        if (rate < 1.6 * reference || settled || under_quarter) return;
        ++growth_steps;
        big_gain = true;
        reference = rate;
        ref_connections = connections;
        last_rate = rate;
        fallback = target;
        grow(now, 4);
        return;
    }

    const double previous = last_rate;
    last_rate = rate;
    if (settled) {
        if (elapsed < seconds(30) || target >= std::min(cap, ceiling)) return;
        settled = false;
        reference = rate;
        ref_connections = connections;
        fallback = target;
        const std::uint64_t old = target;
        target = std::min({saturating_mul(2, target), cap, ceiling});
        tolerance = 0;
        last_step = now;
        if (target == old) settled = true;
        return;
    }
    if (rate >= 1.1 * reference) {
        const bool big = rate >= 1.6 * reference;
        ++growth_steps;
        if (big) big_gain = true;
        reference = rate;
        ref_connections = connections;
        fallback = target;
        grow(now, big ? 4 : 2);
        return;
    }
    if (rate > 1.03 * previous && tolerance < 3) {
        ++tolerance;  // still climbing: up to three more observations, a second apart
        last_step = now;
        return;
    }
    target = fallback;
    settled = true;
    last_step = now;
}

void Tuner::first_step(Instant now, double reference_rate, std::uint64_t connections) {
    reference = sane_rate(reference_rate);
    if (reference == 0.0) return;
    ref_connections = connections;
    last_rate = last_window = reference;
    fallback = target;
    grow(now, 2);
}

void Tuner::judge_window(Instant now, double window_rate, std::uint64_t connections) {
    window_rate = sane_rate(window_rate);
    if (reference == 0.0 || !settled || connections == 0) {
        low_windows = 0;
        return;
    }
    if (window_rate == 0.0) return;
    const double part = std::min(
        1.0, static_cast<double>(connections) / static_cast<double>(std::max<std::uint64_t>(1, ref_connections)));
    const double expected = reference * part;
    if (window_rate >= shed_share * expected) {
        low_windows = 0;
        return;
    }
    if (++low_windows < shed_windows) return;
    const double kept = std::ceil(static_cast<double>(connections) * window_rate / expected);
    target = fallback =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(kept), 1, std::max<std::uint64_t>(1, target));
    reference = last_rate = window_rate;
    ref_connections = connections;
    tolerance = 0;
    low_windows = 0;
    last_step = now;
}

void Tuner::grow(Instant now, std::uint64_t k) {
    const std::uint64_t old = target;
    target = std::min({saturating_mul(k, target), cap, std::max<std::uint64_t>(1, ceiling)});
    tolerance = 0;
    last_step = now;
    // Only a step that could not grow settles; one that just reaches the limit does not.
    if (target == old) settled = true;
}

void Tuner::back_off(Instant now, std::uint64_t current, bool hard) {
    const Duration base = hard ? seconds(15) : seconds(1);
    if (raised) cooldown = std::max(base, std::min<Duration>(2 * cooldown, seconds(60)));
    else cooldown = base;
    raised = false;
    ceiling = current < 2 ? 1 : std::min(current - 1, cap);
    target = std::min(target, ceiling);
    fallback = std::min(fallback, ceiling);
    settled = true;
    last_step = last_raise = now;
}

void Tuner::halve_for_disk(Instant now) {
    target = fallback = std::max<std::uint64_t>(1, target / 2);
    settled = true;
    last_step = now;
    disk_halved_at = now;
}

std::vector<std::uint64_t> share_connections(const std::vector<std::uint64_t>& wanted, std::uint64_t limit) {
    std::uint64_t sum = 0;
    for (const std::uint64_t w : wanted) sum = saturating_add(sum, w);
    if (sum <= limit) return wanted;
    // Routes that want less than an even share of what is left get what they want, the
    // smallest first; the others split the rest.
    std::vector<std::size_t> order(wanted.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
    std::vector<std::uint64_t> places(wanted.size(), 0);
    std::vector<bool> given(wanted.size(), false);
    std::uint64_t left = limit;
    std::size_t others = wanted.size();
    for (const std::size_t i : order) {
        if (wanted[i] > left / others) break;
        places[i] = wanted[i];
        given[i] = true;
        left -= wanted[i];
        --others;
    }
    if (others == 0) return places;
    const std::uint64_t even = left / others;
    std::uint64_t odd = left % others;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (given[i]) continue;
        places[i] = even + (odd > 0 ? 1 : 0);
        if (odd > 0) --odd;
    }
    return places;
}

Duration tuner_meter_window(Duration tick) { return std::max<Duration>(tick * 4 / 5, tuner_window - tick / 5); }

void observe_route(Tuner& tuner, RateMeter& meter, Instant now, std::uint64_t connections, bool hold) {
    // Until the route's first bytes arrive its first window starts again at every observation:
    // that window then holds a whole window of data, not the time the first answers took.
    if (!meter.has_value && meter.bytes == 0) meter.window_start = now;
    const double rate = rate_meter_update(meter, now);
    const bool new_window = meter.has_value && meter.window_start == now;
    // The first decision is taken on the first whole window of data that the route ran with
    // its target's connections, on that window's rate: a slow start then costs a smaller
    // reference, which only makes the next step look better, and the window is long enough to
    // hold each of a paced server's seconds.
    if (tuner.reference == 0.0 && new_window && meter.last > 0.0 && !hold && connections >= tuner.effective_target() &&
        since(now, tuner.last_step) >= std::chrono::milliseconds(250)) {
        tuner.observe(now, rate, meter.last, connections, true);  // the ceiling's recovery only
        tuner.first_step(now, meter.last, connections);
        return;
    }
    if (new_window && !hold) tuner.judge_window(now, meter.last, connections);
    tuner.observe(now, rate, meter.last, connections, hold || tuner.reference == 0.0);
}

}  // namespace wendaro
