// The one source file that reaches into CoolProp's tabular backends: it
// needs their table classes, from CoolProp's internal headers.
#include "tabular_tables.hpp"

#include "Backends/Tabular/TabularBackends.h"

namespace kelvarn::props {

bool is_tabular(CoolProp::AbstractState& state) {
    const std::string backend = state.backend_name();
    return backend == CoolProp::get_backend_string(CoolProp::TTSE_BACKEND)
           || backend == CoolProp::get_backend_string(CoolProp::BICUBIC_BACKEND);
}

void complete_tables(CoolProp::AbstractState& state) {
    if (!is_tabular(state)) return;
    CoolProp::TabularDataSet* tables = static_cast<CoolProp::TabularBackend&>(state).dataset;
    if (tables == nullptr) return;  // a mixture whose fractions are not set yet has no tables
    CoolProp::SinglePhaseGriddedTableData* grids[] = {&tables->single_phase_logph, &tables->single_phase_logpT};
    for (CoolProp::SinglePhaseGriddedTableData* grid : grids) {
        if (grid->nearest_neighbor_i.empty()) grid->make_good_neighbors();
    }
}

void check_table_range(CoolProp::AbstractState& state, CoolProp::input_pairs pair) {
    using namespace CoolProp;
    const bool from_ph_table = pair == PSmolar_INPUTS || pair == PSmass_INPUTS || pair == PUmolar_INPUTS || pair == PUmass_INPUTS
                               || pair == DmolarP_INPUTS || pair == DmassP_INPUTS;
    const bool from_pT_table = pair == SmolarT_INPUTS || pair == SmassT_INPUTS || pair == DmolarT_INPUTS || pair == DmassT_INPUTS;
    if (!from_ph_table && !from_pT_table) return;  // checked by CoolProp, or not a single-phase inversion
    if (state.phase() == iphase_twophase) return;  // found inside the saturation table's range

    TabularDataSet& tables = *static_cast<TabularBackend&>(state).dataset;
    SinglePhaseGriddedTableData& table = from_ph_table ? static_cast<SinglePhaseGriddedTableData&>(tables.single_phase_logph)
                                                       : static_cast<SinglePhaseGriddedTableData&>(tables.single_phase_logpT);
    const double p = state.p();
    const double x = from_ph_table ? state.hmolar() : state.T();
    if (!table.native_inputs_are_in_range(x, p)) {
        const char* name = from_ph_table ? "hmolar" : "T";
        throw ValueError(format("inputs lead outside the range of the tables: p=%g Pa, %s=%g (tables: p from %g to %g Pa, %s from %g to %g)", p,
                                name, x, table.ymin, table.ymax, name, table.xmin, table.xmax));
    }
}

}  // namespace kelvarn::props
