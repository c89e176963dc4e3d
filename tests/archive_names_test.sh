#!/bin/sh
# usage: archive_names_test.sh ARCHIVE
#
# Fails when the library archive defines an external name a program linking it could
# trip over. Every external symbol ARCHIVE defines (nm --defined-only --extern-only)
# is classed by its outermost scope, read from the mangled name:
#   edge (public)    edge::X for X declared in edge/korvun.h or edge/error.h (the list
#                    below), member functions, template instances, vtables and
#                    typeinfo of those classes included;
#   edge::internal   everything else of the library's own;
#   korvun           the code generated from edge/korvun.proto (package korvun), and
#                    the generated file's own descriptor symbols at global scope;
#   foreign          the scope of a library the archive is built on (std, boost, grpc,
#                    protobuf, abseil). Only weak symbols (nm types W, V, u) may be
#                    here: they are the inline functions and template instances of those
#                    libraries' headers that every user of the headers emits
#                    identically, and the linker keeps one copy of each whatever
#                    program holds it. A strong foreign definition would be the
#                    library's own code placed in another library's namespace.
# Anything else (a bare function, a name in another namespace of ours, a strong symbol
# in a foreign scope) is listed and fails the test. On success the counts per class
# are printed.
set -eu

archive=$1

# The names edge/korvun.h and edge/error.h declare directly in edge. The aliases
# MaybeError and CredentialMap define no symbol of their own.
public="Error Result SdkClientConfig SdkClient EdgeSdkClientConfig EdgeSdkClient NewClientConfig"
foreign="std __gnu_cxx __cxxabiv1 boost grpc grpc_core grpc_impl google absl"
generated_globals="descriptor_table_edge_2fkorvun_2eproto"

classes=$(mktemp)
trap 'rm -f "$classes"' EXIT
nm --defined-only --extern-only "$archive" |
  awk -v public="$public" -v foreign="$foreign" -v globals="$generated_globals" '
    BEGIN {
      n = split(public, list, " ");  for (i = 1; i <= n; i++) isPublic[list[i]] = 1
      n = split(foreign, list, " "); for (i = 1; i <= n; i++) isForeign[list[i]] = 1
      n = split(globals, list, " "); for (i = 1; i <= n; i++) isGenerated[list[i]] = 1
    }
    # The identifier of the <length><identifier> that starts s, or "" when s starts
    # otherwise.
    function sourceName(s,    digits) {
      if (!match(s, /^[0-9]+/)) return ""
      digits = RLENGTH
      return substr(s, digits + 1, substr(s, 1, digits) + 0)
    }
    function isGeneratedName(name) {
      return name ~ /^(descriptor_table|TableStruct)_edge_2fkorvun_2eproto/
    }
    # The scope of one symbol, from its mangled name.
    function scope(name,    s, top, next_) {
      if (name ~ /^DW[.]ref[.]/) return "foreign"  # an unwinding reference the compiler makes
      if (name !~ /^_Z/) {
        if (isGeneratedName(name)) return "korvun"
        return (name ~ /^(boost|grpc|gpr|absl)_/) ? "foreign" : "other"
      }
      s = substr(name, 3)
      # Special names (vtable, VTT, typeinfo and its name, construction vtable, guard
      # variable, reference temporary, thread-local wrappers, thunks) and entities local
      # to a function carry the scope of the class or function they belong to.
      for (;;) {
        if (sub(/^(T[VTISCHW]|GV|GR|Z)/, "", s)) continue
        if (sub(/^Th[n]?[0-9]+_/, "", s)) continue
        if (sub(/^Tv[n]?[0-9]+_[n]?[0-9]+_/, "", s)) continue
        break
      }
      # The typeinfo of a pointer, reference, function or array type belongs to no
      # namespace: any program using the type may emit it.
      if (s ~ /^[PRFAM]/) return "foreign"
      sub(/^N[rVKRO]*/, "", s)
      if (s ~ /^(St|S[absiod])/) return "foreign"
      top = sourceName(s)
      if (top == "edge") {
        next_ = sourceName(substr(s, length(top) + 2))
        if (next_ == "internal") return "edge::internal"
        return (next_ in isPublic) ? "edge (public)" : "other"
      }
      if (top == "korvun" || isGeneratedName(top)) return "korvun"
      return (top in isForeign) ? "foreign" : "other"
    }
    # A foreign scope holds only weak copies of the inline code of those libraries, and
    # definitions whose name carries one of our types (the protobuf arena constructors
    # for the generated messages): no other program can define either differently.
    function class(type, name,    where) {
      where = scope(name)
      if (where != "foreign") return where
      if (type ~ /^[WVu]$/) return "foreign, weak"
      return (name ~ /N(6korvun|4edge)[0-9]/) ? "foreign, for our types" : "other"
    }
    NF == 3 { print class($2, $3) "\t" $3 }' >"$classes"

echo "the defined names' namespaces, counted:"
cut -f1 "$classes" | sort | uniq -c
if grep -q '^other' "$classes"; then
  echo "defined outside the library's namespaces:" >&2
  grep '^other' "$classes" | cut -f2 | c++filt >&2
  exit 1
fi
