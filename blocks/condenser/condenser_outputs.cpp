// Condenser outputs: the geometry derived from the parameters, the
// vapour-zone length solver and the quasi-static zone model.
#include "condenser_model.h"

void condenser_geometry(CondenserParameters &p)
{
    p.A = CONDENSER_PI * p.N_pasos * p.N_tubos * p.D_tubos * p.L_tubos;
    p.V = (p.D_tubos / 4.0) * p.A;
}
