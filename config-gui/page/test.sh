#!/usr/bin/env bash
# Installs the page's pinned packages, runs its tests and builds it for the program.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund
npx vitest run
npm run build
