set output 'Timing4.svg
set terminal svg
set multiplot
set grid
set title "Clients scheduling latency"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/pwtest/prof.log" using 9 title "parecord/43" with lines, "/tmp/pwtest/prof.log" using 17 title "ALSA plug-in [tonesweep]/47" with lines
unset multiplot
unset output
