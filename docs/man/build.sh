#!/bin/sh
# Builds the manual pages of docs/man (scdoc sources, NAME.SECTION.scd) to roff in the
# folder named as the argument: NAME.SECTION, ready for man -l or for installing.
set -eu
out=${1:?usage: build.sh OUTPUT-FOLDER}
here=$(dirname "$0")
mkdir -p "$out"
for source in "$here"/*.scd; do
	page=$(basename "$source" .scd)
	scdoc < "$source" > "$out/$page"
done
