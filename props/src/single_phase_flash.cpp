// See single_phase_flash.hpp. This file reaches into CoolProp's Helmholtz
// backend for its direct (density, temperature) update, which evaluates the
// equation of state without a flash.
#include "single_phase_flash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Backends/Helmholtz/HelmholtzEOSMixtureBackend.h"
#include "bits.hpp"

namespace kelvarn::props {
namespace {

using CoolProp::HelmholtzEOSMixtureBackend;
using CoolProp::parameters;

// On unless KELVARN_PROPS_FLASH=coolprop, which leaves every flash to
// CoolProp (every answer then bit for bit plain PropsSI's).
bool switched_on() {
    static const bool on = [] {
        const char* value = std::getenv("KELVARN_PROPS_FLASH");
        if (value == nullptr || *value == '\0' || std::strcmp(value, "own") == 0) return true;
        if (std::strcmp(value, "coolprop") == 0) return false;
        std::fprintf(stderr,
                     "kelvarn property library: KELVARN_PROPS_FLASH is '%s', neither 'own' nor 'coolprop'; "
                     "the own single-phase flash is used\n",
                     value);
        return true;
    }();
    return on;
}

// The second input: molar enthalpy or molar entropy.
enum Kind { ENTHALPY = 0, ENTROPY = 1 };

// The saturated states at one pressure (molar units). For a pseudo-pure
// fluid each side is solved when first needed (has_liquid, has_vapour).
struct Saturation {
    std::uint64_t p_bits = 0;
    bool valid = false;
    bool has_liquid = false, has_vapour = false;
    double T = 0, rhoL = 0, rhoV = 0;
    double TV = 0;  // the saturated vapour's (the dew point's, for a pseudo-pure fluid)
    double yL[2] = {0, 0}, yV[2] = {0, 0};
};

constexpr int kIterations = 20;

// Newton stops once a step moves temperature and density by less than this
// (relative): the error left after such a step is of the order of its square.
constexpr double kSettled = 1e-11;
// Steps are shortened to move temperature by at most this fraction, and
// density by at most kMaxDensityStep, in one go.
constexpr double kMaxTemperatureStep = 0.1;
constexpr double kMaxDensityStep = 0.3;
// How far outside the saturation dome, as a fraction of the latent value,
// a state must lie to be solved here. CoolProp's phase test draws its line
// at 1e-9; states in between are left to it.
constexpr double kPhaseMargin = 1e-6;
// A state this far beyond one saturated state, in units of the fluid's
// R Tc (enthalpy) or R (entropy), is on that side whatever the other
// saturated state: a latent enthalpy or entropy is below 100 of them (some
// 10 at the normal boiling point, Trouton), so kPhaseMargin of it is below
// this. The other saturated state is then not needed.
constexpr double kClearlyOneSide = 1e-4;

}  // namespace

struct SinglePhaseFlash::Impl {
    // The iterates are evaluated on a state of their own: the caller's state
    // sees only the final update at the solution.
    std::unique_ptr<HelmholtzEOSMixtureBackend> work;
    double molar_mass = 0;
    double p_low = 0, p_high = 0;  // the pressures solved here
    double T_low = 0, T_high = 0;  // the temperatures accepted here
    double y_scale[2] = {1, 1};    // a size of molar enthalpy and entropy
    bool pseudo_pure = false;      // the saturated states solved one side at a time
    // A pseudo-pure fluid's bubble and dew points are solved on states of
    // their own, as CoolProp's flash solves them on its saturated states.
    std::unique_ptr<HelmholtzEOSMixtureBackend> bubble, dew;
    bool last_gas = true;          // which side to solve first (a guess: it changes no answer)

    // The last two pressures' saturated states (the blocks ask several
    // states at one pressure in a row).
    std::array<Saturation, 2> sat;
    int sat_next = 0;

    // The saturated liquid and vapour at p, as CoolProp's pressure-quality
    // flash gives them (a function of p alone). For a pure fluid both from
    // that flash. For a pseudo-pure fluid (R410A) that flash solves the
    // bubble point's and the dew point's density, each at the temperature
    // of its ancillary equation and from the ancillary density, whatever
    // the quality asked; here each side is solved the same way, on a state
    // of its own, only when needed (liquid(), vapour()): the same numbers,
    // bit for bit, at half the cost where one side settles the phase. (At a
    // pressure where CoolProp could solve the dew point and not the bubble
    // point, its flash would refuse a vapour that is answered here; no such
    // pressure is known between the triple point and 0.95 of the critical
    // pressure, where this flash works.)
    Saturation& saturation(double p) {
        for (Saturation& s : sat)
            if (s.valid && s.p_bits == bits_of(p)) return s;
        Saturation& s = sat[sat_next];
        sat_next = (sat_next + 1) % static_cast<int>(sat.size());
        s.valid = false;
        s.has_liquid = s.has_vapour = false;
        if (pseudo_pure) {
            // The bubble point's temperature, which the flash at a quality
            // of 0 gives as it is.
            s.T = work->get_components()[0].ancillaries.pL.invert(p);
        } else {
            work->unspecify_phase();
            work->update(CoolProp::PQ_INPUTS, p, 0);
            s.T = work->T();
            s.rhoL = work->rhomolar();
            s.yL[ENTHALPY] = work->hmolar();
            s.yL[ENTROPY] = work->smolar();
            work->update(CoolProp::PQ_INPUTS, p, 1);
            s.TV = work->T();
            s.rhoV = work->rhomolar();
            s.yV[ENTHALPY] = work->hmolar();
            s.yV[ENTROPY] = work->smolar();
            s.has_liquid = s.has_vapour = true;
        }
        s.p_bits = bits_of(p);
        s.valid = true;
        return s;
    }

    // The flash's saturated liquid at a quality of 0: density
    // 1 / (Q / rhoV + (1 - Q) / rhoL), that is 1 / (1 / rhoL), enthalpy and
    // entropy as they are.
    void liquid(Saturation& s, double p) {
        if (s.has_liquid) return;
        CoolProp::CoolPropFluid& fluid = work->get_components()[0];
        bubble->update_TP_guessrho(s.T, p, fluid.ancillaries.rhoL.evaluate(s.T));
        s.rhoL = 1.0 / (1.0 / bubble->rhomolar());
        s.yL[ENTHALPY] = bubble->hmolar();
        s.yL[ENTROPY] = bubble->smolar();
        s.has_liquid = true;
    }

    // The flash's saturated vapour at a quality of 1: its temperature, the
    // dew point's, and density 1 / (Q / rhoV + (1 - Q) / rhoL), that is
    // 1 / (1 / rhoV).
    void vapour(Saturation& s, double p) {
        if (s.has_vapour) return;
        CoolProp::CoolPropFluid& fluid = work->get_components()[0];
        const double TV = fluid.ancillaries.pV.invert(p);
        dew->update_TP_guessrho(TV, p, fluid.ancillaries.rhoV.evaluate(TV));
        s.TV = dew->T();
        s.rhoV = 1.0 / (1.0 / dew->rhomolar());
        s.yV[ENTHALPY] = dew->hmolar();
        s.yV[ENTROPY] = dew->smolar();
        s.has_vapour = true;
    }

    // Newton's method in temperature and density for p(T, rho) = p and
    // y(T, rho) = y on the working state, with the phase imposed so that its
    // single-phase formulas apply. T and rho come in as the start and leave
    // as the solution; false where it does not settle.
    bool newton(Kind kind, double p, double y, bool gas, double& T, double& rho) {
        const parameters of = kind == ENTHALPY ? CoolProp::iHmolar : CoolProp::iSmolar;
        work->specify_phase(gas ? CoolProp::iphase_gas : CoolProp::iphase_liquid);
        for (int i = 0; i < kIterations; ++i) {
            work->update_DmolarT_direct(rho, T);
            const double f1 = work->p() - p;
            const double f2 = work->keyed_output(of) - y;
            const double dp_dT = work->first_partial_deriv(CoolProp::iP, CoolProp::iT, CoolProp::iDmolar);
            const double dp_drho = work->first_partial_deriv(CoolProp::iP, CoolProp::iDmolar, CoolProp::iT);
            const double dy_dT = work->first_partial_deriv(of, CoolProp::iT, CoolProp::iDmolar);
            const double dy_drho = work->first_partial_deriv(of, CoolProp::iDmolar, CoolProp::iT);
            const double det = dp_dT * dy_drho - dp_drho * dy_dT;
            // A stable single-phase state has dp/drho > 0 at constant T.
            if (!(dp_drho > 0) || !std::isfinite(det) || det == 0) return false;
            double dT = (f1 * dy_drho - f2 * dp_drho) / det;
            double drho = (dp_dT * f2 - dy_dT * f1) / det;
            if (!std::isfinite(dT) || !std::isfinite(drho)) return false;
            const double shorten = std::max({1.0, std::abs(dT) / (kMaxTemperatureStep * T), std::abs(drho) / (kMaxDensityStep * rho)});
            dT /= shorten;
            drho /= shorten;
            T -= dT;
            rho -= drho;
            if (shorten == 1.0 && std::abs(dT) <= kSettled * T && std::abs(drho) <= kSettled * rho) return true;
        }
        return false;
    }
};

SinglePhaseFlash::SinglePhaseFlash(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SinglePhaseFlash::~SinglePhaseFlash() = default;

std::unique_ptr<SinglePhaseFlash> SinglePhaseFlash::for_state(CoolProp::AbstractState& state) {
    if (!switched_on()) return nullptr;
    if (state.backend_name() != CoolProp::get_backend_string(CoolProp::HEOS_BACKEND_PURE)) return nullptr;
    auto* heos = dynamic_cast<HelmholtzEOSMixtureBackend*>(&state);
    if (heos == nullptr || heos->get_components().size() != 1) return nullptr;  // pure or pseudo-pure only
    try {
        auto impl = std::make_unique<Impl>();
        impl->work.reset(heos->get_copy());
        HelmholtzEOSMixtureBackend& w = *impl->work;
        impl->molar_mass = w.molar_mass();
        // Below the triple point there is no liquid; near the critical point
        // CoolProp's own solver changes method and the phase test is
        // delicate: both are left to CoolProp.
        impl->p_low = w.p_triple();
        impl->p_high = 0.95 * w.p_critical();
        impl->T_low = w.Tmin();
        impl->T_high = w.Tmax();
        impl->y_scale[ENTHALPY] = w.gas_constant() * w.T_critical();
        impl->y_scale[ENTROPY] = w.gas_constant();
        impl->pseudo_pure = w.get_components()[0].EOS().pseudo_pure;
        if (impl->pseudo_pure) {
            // As CoolProp makes its saturated states: copies without
            // saturated states of their own, each with its phase imposed.
            impl->bubble.reset(heos->get_copy(false));
            impl->bubble->specify_phase(CoolProp::iphase_liquid);
            impl->dew.reset(heos->get_copy(false));
            impl->dew->specify_phase(CoolProp::iphase_gas);
        }
        if (!(impl->p_low < impl->p_high) || !(impl->T_low < impl->T_high) || !(impl->molar_mass > 0)) return nullptr;
        return std::unique_ptr<SinglePhaseFlash>(new SinglePhaseFlash(std::move(impl)));
    } catch (...) {
        return nullptr;
    }
}

bool SinglePhaseFlash::answers(parameters output) {
    // The quality and the phase CoolProp's flash sets its own way; the
    // pressure is an input.
    return output != CoolProp::iQ && output != CoolProp::iPhase && output != CoolProp::iP;
}

bool SinglePhaseFlash::solve(CoolProp::AbstractState& state, CoolProp::input_pairs pair, double value1, double value2) {
    Impl& f = *impl_;
    // The pressure and the molar enthalpy or entropy, converted as CoolProp
    // converts mass-based inputs.
    Kind kind;
    double p, y;
    if (pair == CoolProp::HmassP_INPUTS) {
        kind = ENTHALPY;
        y = value1 * f.molar_mass;
        p = value2;
    } else if (pair == CoolProp::PSmass_INPUTS) {
        kind = ENTROPY;
        p = value1;
        y = value2 * f.molar_mass;
    } else {
        return false;
    }
    if (!std::isfinite(p) || !std::isfinite(y) || !(p > f.p_low) || !(p < f.p_high)) return false;
    try {
        Saturation& s = f.saturation(p);
        // One saturated state settles a state clearly beyond it (the side
        // of the last call tried first); otherwise both, and the quality.
        const double clear = kClearlyOneSide * f.y_scale[kind];
        const auto beyond_dew = [&] {
            f.vapour(s, p);
            return y - s.yV[kind] > clear;
        };
        const auto below_bubble = [&] {
            f.liquid(s, p);
            return s.yL[kind] - y > clear;
        };
        bool gas;
        if (f.last_gas ? beyond_dew() : below_bubble()) {
            gas = f.last_gas;
        } else if (f.last_gas ? below_bubble() : beyond_dew()) {
            gas = !f.last_gas;
        } else {
            const double q = (y - s.yL[kind]) / (s.yV[kind] - s.yL[kind]);
            if (q > 1 + kPhaseMargin) {
                gas = true;
            } else if (q < -kPhaseMargin) {
                gas = false;
            } else {
                return false;  // two-phase, or too near saturation to tell here
            }
        }
        f.last_gas = gas;
        double T = s.T, rho = gas ? s.rhoV : s.rhoL;
        if (!f.newton(kind, p, y, gas, T, rho)) return false;
        // The stable state of its side: a vapour above the saturation
        // temperature and below the saturated vapour's density, a liquid
        // the other way round, within the fluid's range.
        if (!(T >= f.T_low && T <= f.T_high)) return false;
        if (gas ? !(T > s.T && T > s.TV && rho < s.rhoV) : !(T < s.T && rho > s.rhoL)) return false;

        // The state at the solution, its phase imposed: the side is settled
        // above, and CoolProp's own test of the phase at a temperature and
        // density solves the saturated states at that temperature (for a
        // pseudo-pure fluid, without superancillary functions, a quarter
        // of the call). Single-phase outputs do not depend on it.
        struct Imposed {
            CoolProp::AbstractState& state;
            ~Imposed() { state.unspecify_phase(); }
        } imposed{state};
        state.specify_phase(gas ? CoolProp::iphase_gas : CoolProp::iphase_liquid);
        state.update(CoolProp::DmolarT_INPUTS, rho, T);
        const CoolProp::phases phase = state.phase();
        if (gas ? phase != CoolProp::iphase_gas && phase != CoolProp::iphase_supercritical_gas : phase != CoolProp::iphase_liquid)
            return false;
        const double y_found = kind == ENTHALPY ? state.hmolar() : state.smolar();
        return std::abs(state.p() - p) <= 1e-10 * p && std::abs(y_found - y) <= 1e-10 * (std::abs(y) + f.y_scale[kind]);
    } catch (...) {
        return false;
    }
}

bool SinglePhaseFlash::saturated(double p, double quality, parameters output, double& value) {
    Impl& f = *impl_;
    if (!f.pseudo_pure || !std::isfinite(p) || !(p > f.p_low) || !(p < f.p_high)) return false;
    const bool vapour = quality == 1.0;
    if (!vapour && quality != 0.0) return false;
    switch (output) {
        case CoolProp::iT:
        case CoolProp::iDmolar:
        case CoolProp::iDmass:
        case CoolProp::iHmolar:
        case CoolProp::iHmass:
        case CoolProp::iSmolar:
        case CoolProp::iSmass:
            break;
        default:
            return false;
    }
    try {
        Saturation& s = f.saturation(p);
        // The bubble point's temperature needs no density solve.
        if (output == CoolProp::iT && !vapour) {
            value = s.T;
            return true;
        }
        if (vapour) f.vapour(s, p);
        else f.liquid(s, p);
        const double rho = vapour ? s.rhoV : s.rhoL;
        const double* y = vapour ? s.yV : s.yL;
        // As CoolProp's outputs of a two-phase state at that quality: its
        // temperature, density and molar values are the side's, the mass
        // values those over (or, for density, times) the molar mass.
        switch (output) {
            case CoolProp::iT: value = s.TV; break;
            case CoolProp::iDmolar: value = rho; break;
            case CoolProp::iDmass: value = rho * f.molar_mass; break;
            case CoolProp::iHmolar: value = y[ENTHALPY]; break;
            case CoolProp::iHmass: value = y[ENTHALPY] / f.molar_mass; break;
            case CoolProp::iSmolar: value = y[ENTROPY]; break;
            default: value = y[ENTROPY] / f.molar_mass; break;
        }
        return std::isfinite(value);
    } catch (...) {
        return false;
    }
}

bool SinglePhaseFlash::quality(double h, double p, double& value) {
    Impl& f = *impl_;
    if (!f.pseudo_pure || !std::isfinite(p) || !std::isfinite(h) || !(p > f.p_low) || !(p < f.p_high)) return false;
    try {
        // The molar enthalpy, as CoolProp converts a mass-based input.
        const double y = h * f.molar_mass;
        CoolProp::CoolPropFluid& fluid = f.work->get_components()[0];
        // Its bubble point's temperature from the ancillary equation (s.T),
        // no density solved yet.
        Saturation& s = f.saturation(p);
        // CoolProp's phase test first takes a state clearly beyond the
        // ancillary saturated enthalpies, within their error bands, as one
        // phase, and solves it so; only the others reach its saturation
        // flash and the quality below.
        if (fluid.ancillaries.hL.enabled()) {
            const double TL = s.T;
            const double h_liq = fluid.ancillaries.hL.evaluate(TL) + fluid.EOS().hs_anchor.hmolar;
            const double band_liq = fluid.ancillaries.hL.get_max_abs_error();
            const double h_vap = h_liq + fluid.ancillaries.hLV.evaluate(TL);
            const double band_vap = band_liq + fluid.ancillaries.hLV.get_max_abs_error();
            if (y > h_vap + band_vap || y < h_liq - band_liq) return false;
        }
        f.liquid(s, p);
        f.vapour(s, p);
        const double q = (y - s.yL[ENTHALPY]) / (s.yV[ENTHALPY] - s.yL[ENTHALPY]);
        if (!(q >= -1e-9 && q <= 1 + 1e-9)) return false;  // CoolProp then solves it in one phase
        value = q;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kelvarn::props
