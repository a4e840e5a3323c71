# shellcheck shell=bash
# shellcheck disable=SC2154  # $work and $port are e2e_common.sh's, $flash_at flash_port's
# The end-to-end cases of tolvane-flash that run the same natively (tests/e2e/flash_e2e.sh)
# and under Wine (tests/windows/flash_wine_e2e.sh), written once. Sourced after
# e2e_common.sh; the sourcing script gives:
#   $mkimage                   the image tool
#   run_flash ARG...           runs the flasher; sets $out and $status
#   expect_result STATUS TEXT  the exit status and the result printed
#   flash_port N NODE [FORM]   sets $flash_at to what --port names for the device at NODE:
#                              the node itself, or (Wine) COM port N linked to it; FORM
#                              "device" asks for the \\.\COMn form where there is one
# and may define, for checks of its own at the points between (default: none):
#   case_started CASE          the device is up ($port)
#   case_flashed CASE          the flasher has ended

: "${mkimage:?the sourcing script sets mkimage}"
declare -F case_started >/dev/null || case_started() { :; }
declare -F case_flashed >/dev/null || case_flashed() { :; }

# Runs CASE if it is one of these; false if it is not.
run_shared_flash_case() {
    case $1 in
    one_region)
        data 70000 r0.bin
        "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
        start_device --dump "$work/flash.dump"
        case_started one_region
        flash_port 41 "$port"
        run_flash --port "$flash_at" "$work/image.bin"
        expect_result 0 "Upgrade Successful"
        case_flashed one_region
        stop_device
        cmp "$work/r0.bin" "$work/flash.dump" || fail "the device's flash differs from the region"
        grep -q '^VERIFY ok regions=1 ' "$work/sim.log" || fail "the device did not verify"
        ;;
    container_variants)
        local i
        for i in 0 1 2 3 4; do data $((3000 + i * 1111)) "v2r$i.bin"; done
        data 5000 v1r0.bin
        data 4000 v3r0.bin
        "$mkimage" image -o "$work/v1.bin" "$work/v1r0.bin"
        "$mkimage" image -o "$work/v2.bin" "$work"/v2r{0,1,2,3,4}.bin
        "$mkimage" image -o "$work/v3.bin" "$work/v3r0.bin"
        "$mkimage" container -o "$work/package.bin" 1="$work/v1.bin" 2="$work/v2.bin" 3="$work/v3.bin"
        start_device --variant 2 --dump "$work/flash.dump"
        flash_port 8 "$port" device
        run_flash --port "$flash_at" "$work/package.bin"
        expect_result 0 "Upgrade Successful"
        stop_device
        cat "$work"/v2r{0,1,2,3,4}.bin >"$work/expected.bin"
        cmp "$work/expected.bin" "$work/flash.dump" || fail "the device holds other data than variant 2's five regions"
        ;;
    silent_device)
        data 1000 r0.bin
        "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
        start_device --silent
        flash_port 43 "$port"
        run_flash --port "$flash_at" "$work/image.bin"
        expect_result 4 "Communication Timeout"
        # The cause names the request left unanswered.
        grep -q "the device stopped answering the identify request, before any of the image" "$work/flash.err" ||
            fail "no stage on standard error: $(cat "$work/flash.err")"
        stop_device
        # The first identify request and three resends.
        grep -q '^STATS frames=4 ' "$work/sim.log" || fail "the device did not get four requests"
        ;;
    restart_on_verify)
        # The device comes back on a new pseudo-terminal behind the same link, which the port
        # follows.
        data 2000 r0.bin
        "$mkimage" image -o "$work/image.bin" "$work/r0.bin"
        start_device --link "$work/port" --restart-on-verify 2.5 --dump "$work/flash.dump"
        flash_port 44 "$work/port"
        run_flash --port "$flash_at" "$work/image.bin"
        expect_result 0 "Upgrade Successful"
        stop_device
        grep -q '^RESTARTING' "$work/sim.log" || fail "the device did not restart"
        cmp "$work/r0.bin" "$work/flash.dump" || fail "the device's flash differs from the region"
        ;;
    *)
        return 1
        ;;
    esac
}
