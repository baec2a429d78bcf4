#!/usr/bin/env bash
# Reads the tables of a built installer with msiinfo and checks what an installer
# must hold for the service to be installed, upgraded and removed as docs/windows.md
# says: the service's name, start types and account, its stop and removal, the
# components and their conditions, the upgrade code and the upgrade table, the
# custom actions with their command lines and when they run.
#
#   packaging/windows/check-msi.sh FILE.msi      (run by wine-msi.sh)
set -euo pipefail

msi=${1:?usage: check-msi.sh FILE.msi}
upgrade_code='{2960C4F1-2EA4-4046-8D81-BA4B437E68DD}'

fail() {
  echo "Installer table checks FAILED: $*" >&2
  exit 1
}

# The rows of TABLE, tab-separated, without msiinfo's three header lines; each table
# read once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows() {
  [[ -f $work/$1 ]] || msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r' >"$work/$1" ||
    fail "msiinfo cannot read the table $1 of $msi"
  cat "$work/$1"
}

# Every line of EXPECTED (one row each) is a row of TABLE.
expect_rows() {
  local table=$1 expected=$2 actual line
  actual=$(rows "$table")
  while IFS= read -r line; do
    [[ -z $line ]] && continue
    grep -qxF -- "$line" <<<"$actual" ||
      { printf '%s\n' "$actual" >&2; fail "$table has no row \"$line\" (its rows above)"; }
  done <<<"$expected"
}

# The whole table, nothing more: a row that is not expected is a fault too.
expect_table() {
  local table=$1 expected=$2
  expect_rows "$table" "$expected"
  [[ $(rows "$table" | grep -c .) -eq $(grep -c . <<<"$expected") ]] ||
    { rows "$table" >&2; fail "$table has rows that are not expected (above)"; }
}

t=$'\t'
# ServiceInstall: Name, DisplayName, type 16 (own process), start 2 (auto) or 3
# (demand), error control 1, ..., LocalSystem, no arguments, the component.
expect_table ServiceInstall "\
ServiceAutomatic${t}VornTokenServer${t}VORN token server${t}16${t}2${t}1${t}${t}${t}LocalSystem${t}${t}${t}ServiceAutomatic${t}Lends licence tokens to client applications over HTTP.
ServiceOnDemand${t}VornTokenServer${t}VORN token server${t}16${t}3${t}1${t}${t}${t}LocalSystem${t}${t}${t}ServiceOnDemand${t}Lends licence tokens to client applications over HTTP."
# ServiceControl events: 1 start at install, 2 + 32 stop at install and uninstall,
# 128 delete at uninstall; wait 1.
expect_table ServiceControl "\
ServiceAutomatic${t}VornTokenServer${t}163${t}${t}1${t}ServiceAutomatic
ServiceOnDemand${t}VornTokenServer${t}162${t}${t}1${t}ServiceOnDemand"
# Exactly one service component is installed: the conditions are each other's opposite.
expect_table Component "\
Programs${t}{D9C54701-CF3C-42C2-BF7D-028667E12778}${t}INSTALLDIR${t}256${t}${t}VornServerExe
ServiceAutomatic${t}{B78E8D58-58C0-4A55-A1FC-6BE00F0521A1}${t}INSTALLDIR${t}256${t}VORN_SERVICE_START = \"auto\"${t}VornServiceExeAutomatic
ServiceOnDemand${t}{7DD8A5AE-B008-4282-A27A-265764A11B74}${t}INSTALLDIR${t}256${t}VORN_SERVICE_START <> \"auto\"${t}VornServiceExeOnDemand"
for name in vorn-server.exe vornctl.exe vorn-client.exe vorn-service.exe; do
  rows File | cut -f3 | grep -qxF "$name" || fail "the package installs no $name"
done
expect_rows Directory "INSTALLDIR${t}ProgramFiles64Folder${t}VORN"
expect_rows Property "\
UpgradeCode${t}$upgrade_code
KEEPSTATE${t}1
VORN_SERVICE_START${t}demand"
# Attributes 1: finds every earlier version (to remove it); 2: a later one (refused).
version=$(rows Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
expect_table Upgrade "\
$upgrade_code${t}${t}$version${t}${t}1${t}${t}WIX_UPGRADE_DETECTED
$upgrade_code${t}$version${t}${t}${t}2${t}${t}WIX_DOWNGRADE_DETECTED"
# Custom actions: 3090 = 18 (an installed program) + 1024 (deferred) + 2048 (as the
# installer, not the user); 2098 = 50 (the program a property names), immediate;
# 2099 = 51 (sets a property).
expect_table CustomAction "\
SetPort${t}3090${t}VornctlExe${t}set port [PORT]${t}
SetAddress${t}3090${t}VornctlExe${t}set address \"[ADDRESS]\"${t}
SetAddressEveryInterface${t}3090${t}VornctlExe${t}set address \"\"${t}
SetPool${t}3090${t}VornctlExe${t}set pool [POOL]${t}
RemoveState${t}3090${t}VornctlExe${t}uninstall${t}
SetCommandPromptPath${t}2099${t}VORN_CMD${t}[System64Folder]cmd.exe${t}
RefusePortNotFrom1To65535${t}2098${t}VORN_CMD${t}/c exit 1${t}
RefusePoolNotFrom0To1000000${t}2098${t}VORN_CMD${t}/c exit 1${t}
RefuseAddressWithQuoteOrBackslash${t}2098${t}VORN_CMD${t}/c exit 1${t}
ChooseAutomaticStart${t}2099${t}VORN_SERVICE_START${t}auto${t}
SayPortComesFirst${t}2099${t}VORN_NEXT_STEP${t}$(rows CustomAction | awk -F'\t' '$1 == "SayPortComesFirst" { print $4 }')${t}"
rows CustomAction | grep -q '^SayPortComesFirst.*vornctl set port' ||
  fail "SayPortComesFirst does not tell to run vornctl set port"

# When each runs: the checks before anything changes, the settings between the files
# and the services, the state's removal once the service is deleted and before the
# programs go, the old version's removal before this one installs.
sequence=$(rows InstallExecuteSequence)
number_of() { awk -F'\t' -v action="$1" '$1 == action { print $3 }' <<<"$sequence"; }
before() {
  local first second
  first=$(number_of "$1")
  second=$(number_of "$2")
  [[ -n $first && -n $second ]] || fail "InstallExecuteSequence lacks $1 or $2"
  ((first < second)) || fail "$1 ($first) does not run before $2 ($second)"
}
before AppSearch ChooseAutomaticStart
before ChooseAutomaticStart CostFinalize
before RefuseAddressWithQuoteOrBackslash InstallInitialize
before InstallValidate RemoveExistingProducts
before RemoveExistingProducts InstallInitialize
before DeleteServices RemoveState
before RemoveState RemoveFiles
before InstallFiles SetPort
before SetPool InstallServices
expect_rows InstallExecuteSequence "\
ChooseAutomaticStart${t}PORT OR VORN_PREVIOUS_SERVICE_START = \"#2\"${t}$(number_of ChooseAutomaticStart)
RefusePortNotFrom1To65535${t}NOT REMOVE AND PORT AND NOT (PORT >= 1 AND PORT <= 65535)${t}$(number_of RefusePortNotFrom1To65535)
RefusePoolNotFrom0To1000000${t}NOT REMOVE AND POOL AND NOT (POOL >= 0 AND POOL <= 1000000)${t}$(number_of RefusePoolNotFrom0To1000000)
RefuseAddressWithQuoteOrBackslash${t}NOT REMOVE AND (ADDRESS >< VORN_QUOTE OR ADDRESS >< VORN_BACKSLASH)${t}$(number_of RefuseAddressWithQuoteOrBackslash)
SetPort${t}NOT REMOVE AND PORT >= 1 AND PORT <= 65535${t}$(number_of SetPort)
SetAddress${t}NOT REMOVE AND ADDRESS AND ADDRESS <> \"*\"${t}$(number_of SetAddress)
SetAddressEveryInterface${t}NOT REMOVE AND ADDRESS = \"*\"${t}$(number_of SetAddressEveryInterface)
SetPool${t}NOT REMOVE AND POOL >= 0 AND POOL <= 1000000${t}$(number_of SetPool)
RemoveState${t}REMOVE = \"ALL\" AND KEEPSTATE = \"0\" AND NOT UPGRADINGPRODUCTCODE${t}$(number_of RemoveState)"
# The start type of the service registered before: raw (18), from the 64-bit view.
expect_table RegLocator "PreviousServiceStart${t}2${t}SYSTEM\\CurrentControlSet\\Services\\VornTokenServer${t}Start${t}18"
echo "installer tables as expected: $(basename "$msi"), version $version"
