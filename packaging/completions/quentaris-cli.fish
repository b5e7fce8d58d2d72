# fish completion for quentaris-cli: commands, their options, and the values options take.
set -l commands list info update station history
complete -c quentaris-cli -f
complete -c quentaris-cli -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the connected devices'
complete -c quentaris-cli -n "not __fish_seen_subcommand_from $commands" -a info -d 'Show the carried firmware'
complete -c quentaris-cli -n "not __fish_seen_subcommand_from $commands" -a update -d 'Update devices'
complete -c quentaris-cli -n "not __fish_seen_subcommand_from $commands" -a station -d 'Update every device plugged in, once per plug'
complete -c quentaris-cli -n "not __fish_seen_subcommand_from $commands" -a history -d 'Show the update history'

complete -c quentaris-cli -l json -d 'One JSON document on standard output'
complete -c quentaris-cli -l link -x -a 'ftdi tty sim' -d 'Link to the devices'
complete -c quentaris-cli -l simulate -d 'Simulated devices (--simulate=N)'
complete -c quentaris-cli -l trace -r -F -d 'Write every frame to this file'
complete -c quentaris-cli -s q -l quiet -d 'Print results only'
complete -c quentaris-cli -s v -l verbose -d 'Also print each step'
complete -c quentaris-cli -s h -l help -d 'Show the help'
complete -c quentaris-cli -s V -l version -d 'Program and carried firmware version'

complete -c quentaris-cli -n '__fish_seen_subcommand_from update' -l serial -x -d 'Device serial number'
complete -c quentaris-cli -n '__fish_seen_subcommand_from update' -l usb-serial -x -d 'USB serial number'
complete -c quentaris-cli -n '__fish_seen_subcommand_from update' -l all -d "Every device of this build's variant"
complete -c quentaris-cli -n '__fish_seen_subcommand_from update' -s y -l yes -d 'Do not ask for confirmation'
complete -c quentaris-cli -n '__fish_seen_subcommand_from update station' -l force -d 'Also devices at the carried or a newer version'
complete -c quentaris-cli -n '__fish_seen_subcommand_from update station' -s j -l jobs -x -d 'Devices updated at the same time'
complete -c quentaris-cli -n '__fish_seen_subcommand_from update station' -l events -d 'One JSON object per line as things happen'
complete -c quentaris-cli -n '__fish_seen_subcommand_from station' -l report -r -F -d 'Session report (.csv or .json)'
complete -c quentaris-cli -n '__fish_seen_subcommand_from station' -l schedule -r -F -d 'Plug schedule of simulated devices'
complete -c quentaris-cli -n '__fish_seen_subcommand_from station' -l config -r -F -d 'Station configuration file'
complete -c quentaris-cli -n '__fish_seen_subcommand_from station' -l metrics -r -F -d 'Prometheus metrics file (.prom)'
complete -c quentaris-cli -n '__fish_seen_subcommand_from station' -l events-file -r -F -d 'Events appended to this file'
complete -c quentaris-cli -n '__fish_seen_subcommand_from station' -l instance -x -d 'Station name in the metrics'
complete -c quentaris-cli -n '__fish_seen_subcommand_from history' -l limit -x -d 'Only the last N entries'
