# The output a recorded sound test plays through, from TONESWEEP_SOUND_OUTPUT (tests/CMakeLists.txt
# registers each such case once for each):
#   server       (or unset) the sound server itself: ALSA's default is the server's plugin, as a
#                desktop's configuration makes it, and the worker then speaks to the server
#                through libpulse. The server names its stream "Beep tones".
#   alsa_plugin  ALSA's pulse plugin, the output of a named output, of a default of the user's own
#                and of a server that does not answer libpulse. The command is given its name
#                (-e pulse); for a program that names no output, ALSA's default is made a plug
#                over the plugin. The server names its stream "ALSA Playback".
# The server lists each stream by name, so a test can tell which output really played.
#
# Usage (sourced):
#   sound_output_select by_name|by_default
#       how the program under test reaches the output: by its name (the command) or as ALSA's
#       default (a program that names none). Sets sound_output, sound_output_args (the options
#       that name it), and RIG_ALSA_DEFAULT, for the rig to start with.
#   sound_output_check FILE
#       judges the streams rig_streams_start listed in FILE: at least one, each of this output.
#       Prints them; returns 1 with a FAIL line if they are not.
# shellcheck disable=SC2034 # what it sets is for the script that sources this
sound_output_select() {
    sound_output=${TONESWEEP_SOUND_OUTPUT:-server}
    sound_output_args=()
    RIG_ALSA_DEFAULT=plugin
    case $sound_output in
        server) sound_output_stream='Beep tones' ;;
        alsa_plugin)
            sound_output_stream='ALSA Playback'
            case $1 in
                by_name) sound_output_args=(-e pulse) ;;
                by_default) RIG_ALSA_DEFAULT=plug ;;
                *) echo "sound_output_select: by_name or by_default, not '$1'" >&2; exit 2 ;;
            esac
            ;;
        *)
            echo "TONESWEEP_SOUND_OUTPUT is server or alsa_plugin, not '$sound_output'" >&2
            exit 2
            ;;
    esac
}

# A stream gone before the server could be asked its name (ALSA's plugin may make its stream
# anew as the device is set up) is left out; every other one must be the output's.
sound_output_check() {
    awk -v want="$sound_output_stream" -v output="$sound_output" '
        { name = $0; sub(/^[0-9]+ ?/, "", name) }
        name == "" { next }
        { named++; print "stream " $1 ": " name }
        name != want {
            print "FAIL: stream " $1 " is \"" name "\", not \"" want "\" (" output ")"
            bad = 1
        }
        END {
            if (!named) { print "FAIL: the server listed no stream of the program"; bad = 1 }
            exit bad
        }' "$1"
}
