#!/bin/sh
# firmware_test_env.sh -- command args...
#
# Runs the command in a private mount namespace in which /sys/class/dmi/id,
# where Wine reads the machine's SMBIOS facts when it builds the raw SMBIOS
# table of GetSystemFirmwareTable('RSMB'), holds a manufacturer and a product
# name of the test's own (machines and containers often have no such folder,
# or one that root alone may read). Every other class under /sys/class is
# bound back as it is. Nothing outside the command's processes sees it.
#
# Exported to the command (UTF-8):
#   KIVO_TEST_SMBIOS_MANUFACTURER   the system manufacturer in the table
#   KIVO_TEST_SMBIOS_PRODUCT        the system product name in the table
set -e
[ "$1" = "--" ] && shift
KIVO_TEST_SMBIOS_MANUFACTURER=$(printf 'Fabrikam \303\221and\303\272')
KIVO_TEST_SMBIOS_PRODUCT='Model 9000'
export KIVO_TEST_SMBIOS_MANUFACTURER KIVO_TEST_SMBIOS_PRODUCT

# The script runs in the namespace; its variables are its own.
# shellcheck disable=SC2016
exec unshare -m sh -c '
  set -e
  saved=$(mktemp -d)
  mount --bind /sys/class "$saved"
  mount -t tmpfs kivo-test-dmi /sys/class
  for entry in "$saved"/*; do
    name=${entry##*/}
    [ "$name" = dmi ] && continue
    mkdir "/sys/class/$name"
    mount --bind "$entry" "/sys/class/$name"
  done
  umount "$saved" && rmdir "$saved"
  mkdir -p /sys/class/dmi/id
  printf "%s\n" "$KIVO_TEST_SMBIOS_MANUFACTURER" >/sys/class/dmi/id/sys_vendor
  printf "%s\n" "$KIVO_TEST_SMBIOS_PRODUCT" >/sys/class/dmi/id/product_name
  exec "$@"' firmware_test_env "$@"
