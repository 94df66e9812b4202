/** Stylesheet build: scans the templates and the page scripts for classes. */
module.exports = {
  content: {
    relative: true,
    files: ['./web/templates/**/*.html', './web/static/js/**/*.js'],
  },
  // The pages switch themes by the class `dark` on the root element.
  darkMode: 'class',
  // hover:bg-green-600 is used only by a toolbar that a script builds; the
  // stylesheet-loss watchdog probes with flex and hidden.
  safelist: ['hover:bg-green-600', 'flex', 'hidden'],
  theme: {
    extend: {},
  },
  plugins: [require('@tailwindcss/typography')],
};
