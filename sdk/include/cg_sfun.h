/* Code-generation registration is not part of Kelvarn: S-functions are
 * always built as plug-ins (MATLAB_MEX_FILE defined) for the kelvarn host. */
#error "Build this S-function with MATLAB_MEX_FILE defined (kelvarn_add_sfunction does so)."
