# Reads manifest.txt (the format is described at its top) for bash scripts.
# Source this file, then call
#   read_manifest ROOT
# which fills, with paths relative to ROOT:
#   manifest_kernels    kernel names, in manifest order
#   kernel_sources[K]   its sources, blank-separated
#   kernel_needs[K]     the kernels it needs, blank-separated
#   manifest_modules    module names, in manifest order
#   module_gateway[M]   its gateway source (the help file: .cpp -> .m)
#   module_kernels[M]   the kernels it links, blank-separated
#   module_matlab[M]    its flags for MATLAB's mex, blank-separated
#   manifest_functions  the m-file functions
#   manifest_flags, manifest_module_flags, manifest_octave_flags
#                       the build rules' flags, blank-separated
#   manifest_exports    the modules' linker version script
# A line it cannot follow, a file it names that is missing, or a build rule
# missing or given twice ends the script with the place and status 1.
declare -a manifest_kernels=() manifest_modules=() manifest_functions=()
declare manifest_flags manifest_module_flags manifest_octave_flags manifest_exports
declare -A kernel_sources=() kernel_needs=() module_gateway=() module_kernels=() module_matlab=()

read_manifest() {
  local root="$1" file="$1/manifest.txt" number=0 line kind name token
  local -a tokens rest needs
  local need f
  manifest_fail() { echo "manifest.txt:$number: $*" >&2; exit 1; }
  [[ -f "$file" ]] || { echo "manifest.txt is missing in $root" >&2; exit 1; }
  unset manifest_flags manifest_module_flags manifest_octave_flags manifest_exports
  while IFS= read -r line || [[ -n "$line" ]]; do
    number=$((number + 1))
    read -r -a tokens <<<"$line"
    [[ ${#tokens[@]} -eq 0 || "${tokens[0]}" == \#* ]] && continue
    kind="${tokens[0]}"
    case "$kind" in
      flags | module_flags | octave_flags | exports)
        local -n rule="manifest_$kind"
        [[ -z "${rule+set}" ]] || manifest_fail "\"$kind\" is given twice"
        [[ ${#tokens[@]} -ge 2 ]] || manifest_fail "\"$kind\" needs a value"
        rule="${tokens[*]:1}"
        if [[ "$kind" == exports ]]; then
          [[ ${#tokens[@]} -eq 2 ]] || manifest_fail "an exports line names one file"
          [[ -f "$root/$rule" ]] || manifest_fail "no exports file $root/$rule"
        fi
        unset -n rule
        continue ;;
    esac
    name="${tokens[1]:-}"
    [[ -n "$name" ]] || manifest_fail "\"$kind\" needs a name"
    rest=("${tokens[@]:2}")
    case "$kind" in
      kernel)
        [[ -z "${kernel_sources[$name]+set}" ]] || manifest_fail "kernel $name is declared twice"
        kernel_sources[$name]=""
        kernel_needs[$name]=""
        for token in "${rest[@]}"; do
          case "$token" in
            needs=*)
              IFS=',' read -r -a needs <<<"${token#needs=}"
              for need in "${needs[@]}"; do
                [[ -n "${kernel_sources[$need]+set}" ]] ||
                  manifest_fail "kernel $name needs $need, which is not declared above it"
                kernel_needs[$name]+="${kernel_needs[$name]:+ }$need"
              done ;;
            *=*) manifest_fail "unknown option \"$token\" of kernel $name" ;;
            *)
              [[ -f "$root/$token" ]] || manifest_fail "kernel $name: no source $token"
              kernel_sources[$name]+="${kernel_sources[$name]:+ }$token" ;;
          esac
        done
        [[ -n "${kernel_sources[$name]}" ]] || manifest_fail "kernel $name has no sources"
        manifest_kernels+=("$name") ;;
      module)
        [[ -z "${module_gateway[$name]+set}" ]] || manifest_fail "module $name is declared twice"
        [[ ${#rest[@]} -ge 2 ]] || manifest_fail "module $name needs a gateway and its kernels"
        module_gateway[$name]="${rest[0]}"
        module_kernels[$name]=""
        module_matlab[$name]=""
        for f in "${rest[0]}" "${rest[0]%.cpp}.m"; do
          [[ -f "$root/$f" ]] || manifest_fail "module $name: no file $f"
        done
        for token in "${rest[@]:1}"; do
          case "$token" in
            matlab=*) module_matlab[$name]+="${module_matlab[$name]:+ }${token#matlab=}" ;;
            *=*) manifest_fail "unknown option \"$token\" of module $name" ;;
            *)
              [[ -n "${kernel_sources[$token]+set}" ]] ||
                manifest_fail "module $name: no kernel $token is declared"
              module_kernels[$name]+="${module_kernels[$name]:+ }$token" ;;
          esac
        done
        manifest_modules+=("$name") ;;
      function)
        [[ ${#rest[@]} -eq 0 ]] || manifest_fail "a function line names one file"
        [[ -f "$root/$name" ]] || manifest_fail "no function file $name"
        manifest_functions+=("$name") ;;
      *) manifest_fail "unknown entry \"$kind\" (kernel, module, function, flags, module_flags, octave_flags or exports)" ;;
    esac
  done <"$file"
  for kind in flags module_flags octave_flags exports; do
    local -n rule="manifest_$kind"
    [[ -n "${rule+set}" ]] || { echo "$file: no \"$kind\" line" >&2; exit 1; }
    unset -n rule
  done
}

# The sources of module M, gateway first, one a line.
module_sources() {
  local m="$1" k
  echo "${module_gateway[$m]}"
  for k in ${module_kernels[$m]}; do
    tr ' ' '\n' <<<"${kernel_sources[$k]}"
  done
}
