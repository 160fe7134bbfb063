#!/usr/bin/env bash
# Instruction budgets of the hot paths (scripts/instructions.py says how they are counted): fails
# when an entry takes more instructions per unit than bench/instructions.baseline allows.
# usage: scripts/instructions.sh [--build DIR] [--jobs J] [--update] [--only REGEX]
set -euo pipefail
exec python3 "$(dirname "$0")/instructions.py" "$@"
