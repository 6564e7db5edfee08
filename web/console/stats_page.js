// The statistics page's script: the "Go to" bar, and one daily-bytes chart per destination drawn
// with Rickshaw from the points the server wrote into the page (destinations, destinationsCount).
(function () {
  'use strict';
  var $ = window.jQuery;
  var charts = [];

  function timeUnit(seconds) {
    if (seconds > 6 * 3600) {
      return { name: '1 hour', seconds: 3600 };
    }
    if (seconds > 3600) {
      return { name: '30 minutes', seconds: 1800 };
    }
    return { name: '5 minutes', seconds: 300 };
  }

  function timeOfDay(x) {
    var d = new Date(x * 1000);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function byteUnits(y) {
    var units = ['B', 'kB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'];
    var i = 0;
    while (Math.abs(y) >= 1000 && i < units.length - 1) {
      y /= 1000;
      i += 1;
    }
    return (Math.round(y * 100) / 100) + ' ' + units[i];
  }

  function yLabel(y) {
    var text = String(window.Rickshaw.Fixtures.Number.formatKMBT(y));
    return text.replace('K', 'k') + 'B';
  }

  function chartWidth() {
    return Math.max($('.goto-bar').width() - 200, 200);
  }

  function draw(destination) {
    var id = destination.id;
    var plot = destination.plot;
    if (plot.length <= 1) {
      $('#' + id + '_graph').text('We don\'t yet have enough data to display to generate the ' +
                                  'Daily Bytes Graph. Please check back in a few minutes.');
      return;
    }
    var graph = new window.Rickshaw.Graph({
      element: document.getElementById(id + '_chart'),
      width: chartWidth(),
      height: 440,
      renderer: 'area',
      stroke: true,
      series: [{ data: plot, color: '#f04124', name: 'Bytes' }]
    });
    var range = plot[plot.length - 1].x - plot[0].x;
    var unit = timeUnit(range);
    new window.Rickshaw.Graph.Axis.Time({
      graph: graph,
      timeUnit: { name: unit.name, seconds: unit.seconds, formatter: function (d) {
        return timeOfDay(d.getTime() / 1000);
      } }
    });
    new window.Rickshaw.Graph.Axis.Y({
      graph: graph,
      orientation: 'left',
      tickFormat: yLabel,
      element: document.getElementById(id + '_y_axis')
    });
    new window.Rickshaw.Graph.HoverDetail({
      graph: graph,
      xFormatter: function (x) { return new Date(x * 1000).toString(); },
      yFormatter: function (y) { return byteUnits(y); }
    });
    $('#' + id + '_y_axis').attr('title', 'Average daily bytes');
    $('#' + id + '_x_axis').text('Time of day');
    graph.render();
    var slider = $('#' + id + '_slider');
    if (plot.length >= 5) {
      new window.Rickshaw.Graph.RangeSlider({ graph: graph, element: slider[0] });
      slider.on('slide', function (event, ui) {
        var first = _.findIndex(plot, function (p) { return p.x >= ui.values[0]; });
        var last = _.findIndex(plot, function (p) { return p.x >= ui.values[1]; });
        if (first >= 0 && last >= 0 && last - first < 3) {
          return false;
        }
        slider.attr('title', timeOfDay(ui.values[0]) + ' to ' + timeOfDay(ui.values[1]));
        return true;
      });
    }
    charts.push(graph);
  }

  $(function () {
    var list = window.destinations || [];
    if (window.destinationsCount === 0) {
      $('.goto-bar').remove();
      $('.destinations-wrapper').remove();
      $('.no-events').show();
      return;
    }
    $('.no-events').remove();
    var bar = $('.goto-bar ul');
    for (var i = 0; i < list.length; i += 1) {
      $('<li>').append($('<a>', { 'class': 'btn', href: '#' + list[i].id + '-section',
                                  text: 'Destination ' + (i + 1) })).appendTo(bar);
    }
    if (!window.Rickshaw) {
      $('.hide-if-no-graph').remove();
      return;
    }
    _.each(list, draw);
    $(window).on('resize', function () {
      _.each(charts, function (graph) {
        graph.configure({ width: chartWidth() });
        graph.render();
      });
    });
  });
})();
