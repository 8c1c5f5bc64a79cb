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

}  // namespace kelvarn::props
