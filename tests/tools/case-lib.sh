# Shared by the end-to-end case scripts (sourced, not run).  The script sets
# case_name first; this sets up its scratch folder and the failure report.
#   work     scratch folder      out, err  the last command's output
#   failures count of failed checks; fail MESSAGE reports one with the output

if [ -z "${KELMORA_IN_SANDBOX:-}" ]; then
  echo "refusing to run outside tests/tools/sandbox.sh" >&2
  exit 2
fi

work=$(mktemp -d)
out=$work/stdout
err=$work/stderr
failures=0

fail() {
  echo "FAIL [$case_name]: $*" >&2
  echo "--- stdout" >&2; cat "$out" >&2
  echo "--- stderr" >&2; head -c 20000 "$err" >&2
  failures=$((failures + 1))
}
