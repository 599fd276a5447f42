set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/pwtest/prof.log" using 1 title "Audio period" with lines, "/tmp/pwtest/prof.log" using 8 title "parecord/43" with lines, "/tmp/pwtest/prof.log" using 16 title "ALSA plug-in [tonesweep]/47" with lines
unset multiplot
unset output
