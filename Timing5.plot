set output 'Timing5.svg
set terminal svg
set multiplot
set grid
set title "Clients duration"
set xlabel "audio cycles"
set ylabel "usec"
plot "/tmp/pwtest/prof.log" using 10 title "parecord/43" with lines, "/tmp/pwtest/prof.log" using 18 title "ALSA plug-in [tonesweep]/47" with lines
unset multiplot
unset output
